#pragma once
// The two documents of the velk-team skill, the same for every team, member and role.
#include <string_view>

namespace velk::agents::skills {

std::string_view skill_md();
std::string_view coordinator_md();

}  // namespace velk::agents::skills
