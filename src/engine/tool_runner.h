// Runs the MongoDB database tools as child processes: an argument list, no
// shell, no standard input, standard output and error captured together in
// the order written, waited for without a time limit.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace kestrune::engine {

struct ToolRun {
  Status status;       // "exit status N" for a non-zero exit; the start failure otherwise
  std::string output;  // stdout and stderr together
};

// "./<name>" when an entry of that name exists in the working directory,
// otherwise `name` (found on the search path). Chosen afresh on each call.
std::string ChooseTool(const std::string& name);

ToolRun RunTool(const std::string& program, const std::vector<std::string>& args);

}  // namespace kestrune::engine
