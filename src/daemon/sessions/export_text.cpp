#include "daemon/sessions/export_text.hpp"

#include "wire/resize_marker.hpp"

namespace velk::session {
namespace {

// "2024-05-23T09:07:03.250Z" -> date "2024-05-23", time "09:07:03.250".
struct DateTime {
    std::string date, time;
};

DateTime utc_parts(SystemTime t) {
    const std::string text = format_rfc3339(t);
    const auto tee = text.find('T');
    return {text.substr(0, tee), text.substr(tee + 1, text.size() - tee - 2)};
}

}  // namespace

std::string session_export_filename(const wire::SessionInfo& info) {
    std::string out = info.name ? *info.name : "session";
    if (info.name)
        for (char& c : out)
            if (c == ' ') c = '-';
    out += '_';
    out += utc_parts(info.created_at).date;
    out += ".txt";
    return out;
}

std::string session_export_content(const wire::SessionInfo& info, const std::vector<std::string>& lines) {
    const DateTime created = utc_parts(info.created_at);
    std::string out = "Session: " + info.id.to_string() + "\n";
    if (info.name) out += "Name: " + *info.name + "\n";
    out += "Created: " + created.date + " " + created.time + " UTC\n";
    out += "Working Dir: " + info.working_dir + "\n";
    out += "---\n";
    for (const auto& line : lines) {
        if (wire::is_resize_marker(line)) continue;
        out += line;
        out += '\n';
    }
    return out;
}

}  // namespace velk::session
