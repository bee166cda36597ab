/*
 * Runs the tool through run_program and turns what went wrong into a velk::Error that begins with
 * the whole command line. An exit status of zero is the one quiet return.
 */
#include "platform/service_tool.hpp"

#include <system_error>

#include "platform/program_output.hpp"
#include "util/error.hpp"

namespace velk::platform {

namespace {

std::string trimmed(std::string text) {
    const char* blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

void run_service_tool(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit) {
    std::string command = program;
    for (const auto& a : args) command += " " + a;
    ProgramOutput result;
    try {
        result = run_program(program, args, limit, 64 * 1024);
    } catch (const ProgramTimedOut&) {
        const auto ms = limit.count();
        // A limit in whole seconds prints as seconds, another one in milliseconds: 3000 gives
        // "3s", 1500 gives "1500ms".
        throw Error(command + " timed out after " +
                    (ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms"));
    } catch (const std::system_error& e) {
        throw Error::with_context("running " + command, e);
    }
    if (result.exit_code == 0) return;
    std::string cause = trimmed(result.err);
    // A tool that fails without a word, or writes only blanks, still gets a cause, such as "exit
    // status 3".
    if (cause.empty()) cause = "exit status " + std::to_string(result.exit_code);
    throw Error(command + " failed: " + cause);
}

}  // namespace velk::platform
