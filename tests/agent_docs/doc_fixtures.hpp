#pragma once
// What the agent doc tests build their documents and folders from.
#include <filesystem>
#include <string>

#include "support/test_support.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::agent_docs {

inline wire::AgentDocScope user_scope() { return wire::AgentDocScope(wire::agent_doc_scope::User{}); }
inline wire::AgentDocScope project_scope(const Uuid& id) {
    return wire::AgentDocScope(wire::agent_doc_scope::Project{id});
}

// Writes `contents` to `path`, creating its parent directories.
inline void put(const std::filesystem::path& path, const std::string& contents) {
    std::filesystem::create_directories(path.parent_path());
    velk::test::write_file(path, contents);
}

}  // namespace velk::agent_docs
