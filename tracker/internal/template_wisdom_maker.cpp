// template_wisdom_maker OUT.cpp: plans the template search's transforms patiently and writes
// FFTW's wisdom for them as the C++ definition of kTemplateSearchWisdom, for the library to
// compile in. Run by the build, on the machine that builds.
#include <fftw3.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tracker/internal/template_transforms.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: template_wisdom_maker OUT.cpp\n");
    return 2;
  }
  const std::string wisdom = target_tracker::planTemplateSearchWisdom(FFTW_PATIENT);
  fftwf_cleanup();
  if (wisdom.empty() || wisdom.find(")wisdom\"") != std::string::npos) {
    std::fprintf(stderr, "template_wisdom_maker: FFTW made no wisdom that can be written\n");
    return 1;
  }
  const std::string part = std::string(argv[1]) + ".part";
  {
    std::ofstream out(part);
    out << "// Made by template_wisdom_maker when the library was built: FFTW's wisdom for the\n"
           "// template search's transforms on the machine that built it.\n"
           "#include \"tracker/internal/template_transforms.h\"\n\n"
           "namespace target_tracker {\n\n"
           "const char kTemplateSearchWisdom[] = R\"wisdom("
        << wisdom << ")wisdom\";\n\n}  // namespace target_tracker\n";
    if (!out.flush()) {
      std::fprintf(stderr, "template_wisdom_maker: cannot write %s\n", part.c_str());
      return 1;
    }
  }
  if (std::rename(part.c_str(), argv[1]) != 0) {
    std::fprintf(stderr, "template_wisdom_maker: cannot rename %s\n", part.c_str());
    return 1;
  }
  return 0;
}
