// What happens when the program fails beyond repair: the crash record in
// the crash log and one message naming where the logs are. A C++ failure
// that ends the process (an escaped exception, std::terminate) is the
// "panic" here; a fatal signal gets a record written without allocating.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/program_files.h"

namespace tessarin::app {

using FatalErrorSink = std::function<void(std::string_view message)>;

// The panic's message: the exception's text, else "unknown panic".
std::string panic_message(std::exception_ptr e);
// The current call stack, one line per frame.
std::vector<std::string> capture_stack();

// Records a panic (crash record, then the fatal message through `show`).
void report_panic(const ProgramFiles& files, std::string_view message, std::string_view location,
                  const FatalErrorSink& show);

// Replaces the terminate handler: records the panic and shows it, then
// aborts. Also records fatal signals (stack only) before the default action.
void install_crash_handler(std::shared_ptr<const ProgramFiles> files, FatalErrorSink show);

}  // namespace tessarin::app
