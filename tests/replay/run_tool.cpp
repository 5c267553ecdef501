#include "run_tool.h"

test_support::ChildOptions toolOptions(const std::string& program, const ToolRun& run) {
  test_support::ChildOptions options;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), run.args.begin(), run.args.end());
  options.env = run.env;
  options.stdoutPath = run.stdoutPath;
  options.stderrIsTerminal = run.stderrIsTerminal;
  options.user = run.user;
  return options;
}
