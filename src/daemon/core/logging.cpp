#include "daemon/core/logging.hpp"
#include "daemon/core/log_targets.hpp"
#include "util/private_dirs.hpp"

#include <pthread.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "daemon/core/log_file_queue.hpp"
#include "daemon/core/rotating_log_writer.hpp"
#include "platform/service_manager.hpp"

namespace velk::log {
namespace fs = std::filesystem;

namespace {

// Lines that may wait for the file; repeated warnings are folded, so a few thousand do.
constexpr std::size_t kLogQueueLines = 2048;

// spdlog's default logger forwards here, so its lines get our filter, format and outputs.
class BridgeSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        Level level = Level::error;
        switch (msg.level) {
            case spdlog::level::trace: level = Level::trace; break;
            case spdlog::level::debug: level = Level::debug; break;
            case spdlog::level::info: level = Level::info; break;
            case spdlog::level::warn: level = Level::warn; break;
            default: level = Level::error; break;
        }
        std::string_view target = msg.logger_name.size()
                                      ? std::string_view(msg.logger_name.data(), msg.logger_name.size())
                                      : std::string_view("velk_daemon");
        if (enabled(level, target)) emit(level, target, std::string_view(msg.payload.data(), msg.payload.size()), {});
    }
    void flush_() override {}
};

struct State {
    // Read on every log call, so lock-free; replaced filters are kept (replacements are rare).
    std::atomic<const LogFilter*> filter{new LogFilter(LogFilter::default_filter())};
    std::mutex retired_mutex;
    std::vector<std::unique_ptr<const LogFilter>> retired;
    bool to_stderr = true;
    bool colour = false;
    // Standard error is the journal's stream: each line starts with its syslog priority.
    bool journal = false;
    std::mutex stderr_mutex;
    std::unique_ptr<LogFileQueue> file;
    std::atomic<bool> observed{false};
    std::mutex observer_mutex;
    std::shared_ptr<const Observer> observer;
};

State& state() {
    static State* s = new State();  // never destroyed: threads may log during exit
    return *s;
}

const char* level_text(Level l) {
    switch (l) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return " INFO";
        case Level::warn: return " WARN";
        case Level::error: return "ERROR";
    }
    return "?";
}

const char* level_colour(Level l) {
    switch (l) {
        case Level::trace: return "\x1b[35m";
        case Level::debug: return "\x1b[34m";
        case Level::info: return "\x1b[32m";
        case Level::warn: return "\x1b[33m";
        case Level::error: return "\x1b[31m";
    }
    return "";
}

// The syslog priority journald reads from a line's "<N>" prefix.
const char* journal_prefix(Level l) {
    switch (l) {
        case Level::trace:
        case Level::debug: return "<7>";
        case Level::info: return "<6>";
        case Level::warn: return "<4>";
        case Level::error: return "<3>";
    }
    return "<6>";
}

// A message may hold line breaks: every line it makes gets the prefix, so none of them reaches
// the journal at the default priority.
std::string with_journal_prefix(Level level, std::string_view line) {
    const std::string_view prefix = journal_prefix(level);
    std::string out(prefix);
    out.reserve(line.size() + prefix.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        out.push_back(line[i]);
        if (line[i] == '\n' && i + 1 < line.size()) out.append(prefix);
    }
    return out;
}

void write_stderr(State& s, std::string_view text) {
    std::lock_guard lock(s.stderr_mutex);
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) break;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool is_control(char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

// A C1 control (U+0080-U+009F, CSI among them) in UTF-8 at `i`: a terminal obeys it as it does ESC.
bool is_c1_at(std::string_view v, std::size_t i) {
    return static_cast<unsigned char>(v[i]) == 0xC2 && i + 1 < v.size() &&
           static_cast<unsigned char>(v[i + 1]) >= 0x80 && static_cast<unsigned char>(v[i + 1]) <= 0x9F;
}

bool needs_quotes(std::string_view v) {
    if (v.empty()) return true;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        if (c == ' ' || c == '"' || c == '=' || c == '\\' || is_control(c) || is_c1_at(v, i)) return true;
    }
    return false;
}

// Client text reaches fields and some messages: a CR, ESC, CSI or NUL must not rewrite the
// terminal or forge a line, so control characters are written as escapes.
void append_control_escape(std::string& out, unsigned code) {
    static constexpr char hex[] = "0123456789abcdef";
    out.append("\\u{");
    if (code >= 0x10) out.push_back(hex[(code >> 4) & 0xF]);
    out.push_back(hex[code & 0xF]);
    out.push_back('}');
}

// Writes the C1 control at `i` as its escape and steps past it; false when there is none.
bool append_c1_escape(std::string& out, std::string_view v, std::size_t& i) {
    if (!is_c1_at(v, i)) return false;
    append_control_escape(out, static_cast<unsigned char>(v[i + 1]));
    ++i;
    return true;
}

void append_message(std::string& out, std::string_view message) {
    for (std::size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        if (is_control(c) && c != '\t' && c != '\n')
            append_control_escape(out, static_cast<unsigned char>(c));
        else if (!append_c1_escape(out, message, i))
            out.push_back(c);
    }
}

void append_value(std::string& out, std::string_view v) {
    if (!needs_quotes(v)) {
        out.append(v);
        return;
    }
    out.push_back('"');
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\t': out.append("\\t"); break;
            case '\r': out.append("\\r"); break;
            default:
                if (is_control(c))
                    append_control_escape(out, static_cast<unsigned char>(c));
                else if (!append_c1_escape(out, v, i))
                    out.push_back(c);
        }
    }
    out.push_back('"');
}

std::string timestamp() {
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
    std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
    return buf;
}

// "<message> k=v …"
void append_body(std::string& out, std::string_view message, std::initializer_list<Field> fields) {
    append_message(out, message);
    for (const auto& f : fields) {
        out.push_back(' ');
        out.append(f.key);
        out.push_back('=');
        append_value(out, f.value);
    }
}

// "<time> <LEVEL> <target>: <message> k=v …" with the level optionally coloured.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour) {
    std::string line = timestamp();
    line.push_back(' ');
    if (colour) line.append(level_colour(level));
    line.append(level_text(level));
    if (colour) line.append("\x1b[0m");
    line.push_back(' ');
    line.append(target);
    line.append(": ");
    append_body(line, message, fields);
    line.push_back('\n');
    return line;
}

bool no_color() {
    const char* v = std::getenv("NO_COLOR");
    return v != nullptr && *v != '\0';
}

}  // namespace

Field::Field(std::string_view k, double v) : key(k) {
    std::ostringstream ss;
    ss << v;
    value = ss.str();
}

bool enabled(Level level, std::string_view target) {
    return state().filter.load(std::memory_order_acquire)->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    auto& s = state();
    if (s.observed.load(std::memory_order_acquire)) {
        std::shared_ptr<const Observer> observer;
        {
            std::lock_guard lock(s.observer_mutex);
            observer = s.observer;
        }
        if (observer) {
            std::string text;
            append_body(text, message, fields);
            (*observer)(level, target, text);
        }
    }
    if (s.file) s.file->push(format_line(level, target, message, fields, false));
    if (s.to_stderr) {
        std::string line = format_line(level, target, message, fields, s.colour);
        if (s.journal) line = with_journal_prefix(level, line);
        write_stderr(s, line);
    }
}

void write_fatal_error(std::string_view message) {
    auto& s = state();
    std::string line = "Error: ";
    line.append(message);
    // Also in the log file: a daemon started by a restart has no standard error to read.
    if (s.file) {
        s.file->push(format_line(Level::error, log_target::daemon, line, {}, false));
        s.file->flush_and_wait(std::chrono::seconds(5));
    }
    line.push_back('\n');
    // Also before the log is set up: a refused command line or a layout half moved.
    if (platform::standard_error_is_journal()) line = with_journal_prefix(Level::error, line);
    write_stderr(s, line);
}

void flush_logging() {
    auto& s = state();
    if (s.file) s.file->flush_and_wait(std::chrono::seconds(5));
}

void install_spdlog_bridge() {
    auto logger = std::make_shared<spdlog::logger>("velk_daemon", std::make_shared<BridgeSink>());
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
}

void set_filter(LogFilter filter) {
    auto& s = state();
    auto* next = new LogFilter(std::move(filter));
    const LogFilter* previous = s.filter.exchange(next, std::memory_order_acq_rel);
    std::lock_guard lock(s.retired_mutex);
    s.retired.emplace_back(previous);
}

LogFilter current_filter() { return *state().filter.load(std::memory_order_acquire); }

void set_observer(Observer observer) {
    auto& s = state();
    std::lock_guard lock(s.observer_mutex);
    s.observer = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
    s.observed.store(s.observer != nullptr, std::memory_order_release);
}

void init_logging(const LogSetup& setup) {
    auto& s = state();
    set_filter(setup.filter_text ? LogFilter::parse(*setup.filter_text) : LogFilter::default_filter());
    // Colour codes mean something to a terminal only; in the journal or a file they are noise.
    s.colour = !no_color() && ::isatty(STDERR_FILENO) == 1;
    s.journal = platform::standard_error_is_journal();

    fs::path dir = setup.data_dir ? *setup.data_dir : setup.config_dir ? *setup.config_dir : fs::path(".");
    fs::path path = dir / "velkd.log";
    std::string open_error;
    try {
        std::error_code ec;
        create_private_directories(dir, ec);
        if (ec) throw std::system_error(ec, "creating " + dir.string());
        s.file = std::make_unique<LogFileQueue>(std::make_unique<RotatingLogWriter>(path), kLogQueueLines);
    } catch (const std::exception& e) {
        open_error = e.what();
        s.file.reset();
    }
    s.to_stderr = !setup.is_service || !s.file;
    if (s.file) {
        info(log_target::logging, "log file opened",
             {{"path", path},
              {"max_file_bytes", RotatingLogWriter::kMaxFileBytes},
              {"max_files", RotatingLogWriter::kMaxFiles}});
    } else {
        warn(log_target::logging, "could not open log file - using stderr only",
             {{"error", open_error}, {"path", path}});
    }
}

}  // namespace velk::log
