#pragma once
// Long options as users type them: "--name VALUE" or, joined, "--name=VALUE".
#include <optional>
#include <string_view>

namespace velk {

// The value of `option` ("--config") when `arg` is it joined to its value ("--config=PATH"; an
// empty value included); nothing for any other argument.
constexpr std::optional<std::string_view> joined_option_value(std::string_view arg, std::string_view option) {
    if (arg.size() <= option.size() || arg.substr(0, option.size()) != option || arg[option.size()] != '=')
        return std::nullopt;
    return arg.substr(option.size() + 1);
}

}  // namespace velk
