#include "run_tool.h"

test_support::ChildSpec toolSpec(const std::string& program, const ToolRun& run) {
  test_support::ChildSpec spec;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), run.args.begin(), run.args.end());
  spec.env = run.env;
  spec.stdoutPath = run.stdoutPath;
  spec.stderrIsTerminal = run.stderrIsTerminal;
  spec.user = run.user;
  return spec;
}
