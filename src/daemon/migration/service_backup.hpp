#pragma once
// A captured service definition (a systemd unit with its drop-ins, a Windows service, or none)
// and its JSON text, kept in the rollback backup and read back to re-create the service.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velk::migration {

struct ServiceDropIn {
    std::filesystem::path path;
    std::string contents;  // raw bytes
};

struct WindowsFailureAction {
    std::int32_t action_type_raw = 0;
    std::uint64_t delay_ms = 0;
};

struct WindowsFailurePolicy {
    std::uint32_t reset_period_raw = 0;
    std::optional<std::string> reboot_message;
    std::optional<std::string> command;
    std::optional<std::vector<WindowsFailureAction>> actions;
    bool on_non_crash_failures = false;
};

struct LinuxService {
    std::filesystem::path fragment_path;
    std::string fragment;  // raw bytes
    std::vector<ServiceDropIn> drop_ins;
    bool was_enabled = false;
    bool was_active = false;
};

struct WindowsService {
    std::string image_path;
    std::uint32_t start_mode = 0;
    std::optional<std::string> display_name;
    std::optional<std::string> object_name;
    bool was_running = false;
    WindowsFailurePolicy failure_policy;
};

struct StandaloneService {};

using ServiceBackup = std::variant<LinuxService, WindowsService, StandaloneService>;

// Indented text, "platform" first; throws velk::Error("path contains invalid UTF-8 characters").
std::string encode_service_backup(const ServiceBackup& backup);
// Throws velk::Error ("missing field `x`", "duplicate field `x`", "unknown variant `x`, ...").
ServiceBackup decode_service_backup(const std::string& text);

}  // namespace velk::migration
