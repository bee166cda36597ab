/*
 * Reads token usage and resumable conversation ids out of the JSON lines of each provider. A line
 * becomes a UsageSample whose kind says how it is to be applied, and fold_usage applies it to the
 * session's running usage. The provider decides which line shapes are recognized; any other line
 * yields nothing and leaves the usage untouched. extract_token_usage ties the steps together for
 * one line.
 */
#include "daemon/agents/conversation_usage.hpp"

#include "daemon/agents/agent_json.hpp"

namespace velk::agents {

namespace {

// A missing or malformed counter is treated as zero, so one absent field does not discard the rest
// of the sample.
std::uint64_t count(const json::Value* v) { return json_count(v).value_or(0); }

std::uint64_t count_in(const json::Value& block, std::initializer_list<std::string_view> path) {
    return count(json_at(block, path));
}

const std::string* line_type(const json::Value& line) {
    if (line.kind() != json::Kind::Object) return nullptr;
    return json_text(line.find("type"));
}

std::optional<UsageSample> claude_sample(const json::Value& line, const std::string& type) {
    const json::Value* block = nullptr;
    UsageSample s;
    if (type == "result") {
        s.kind = UsageSample::Kind::add;
        block = line.find("usage");
    } else if (type == "assistant") {
        // An assistant message refreshes the context size alone; turns and totals wait for the
        // "result" line.
        s.kind = UsageSample::Kind::context_only;
        const auto* message = line.find("message");
        if (!message) return std::nullopt;
        block = json_at(*message, {"usage"});
    } else {
        return std::nullopt;
    }
    if (!block) return std::nullopt;
    // Cached tokens occupy the context too, so they count as input. With 10 plain, 2000 read from
    // cache and 300 written to it, input is 2310; 50 output tokens then make the total 2360.
    s.input = count_in(*block, {"input_tokens"}) + count_in(*block, {"cache_read_input_tokens"}) +
              count_in(*block, {"cache_creation_input_tokens"});
    s.output = count_in(*block, {"output_tokens"});
    if (const auto* models = line.find("modelUsage"); models && models->kind() == json::Kind::Object) {
        // One line may report several models, and the largest window is kept: 200000 and 1000000
        // give 1000000. Entries without a usable number are passed over, and with none left the
        // window stays absent.
        for (const auto& m : models->as_object()) {
            if (m.value.kind() != json::Kind::Object) continue;
            if (auto w = json_count(m.value.find("contextWindow"))) {
                auto window = static_cast<std::uint32_t>(*w);
                if (!s.context_window || window > *s.context_window) s.context_window = window;
            }
        }
    }
    s.total = s.input + s.output;
    return s;
}

std::optional<UsageSample> codex_sample(const json::Value& line) {
    const json::Value* event = &line;
    // The event may be the line itself or sit under "msg". The wrapper is used only if it is an
    // object with its own "type"; otherwise the line is read directly.
    if (const auto* msg = line.find("msg"); msg && msg->kind() == json::Kind::Object && msg->find("type")) event = msg;
    const auto* type = json_text(event->find("type"));
    if (!type || *type != "token_count") return std::nullopt;
    const auto* info = event->find("info");
    if (!info || info->kind() != json::Kind::Object) return std::nullopt;
    const auto* totals = info->find("total_token_usage");
    if (!totals) return std::nullopt;
    UsageSample s;
    // These figures are already cumulative, so they replace the totals. Adding them would count
    // earlier tokens again.
    s.kind = UsageSample::Kind::set;
    s.input = count_in(*totals, {"input_tokens"});
    s.output = count_in(*totals, {"output_tokens"});
    auto total = json_count(json_at(*totals, {"total_tokens"}));
    // A reported total takes precedence over the sum, which serves only as the fallback.
    s.total = total ? *total : s.input + s.output;
    if (auto w = json_count(info->find("model_context_window"))) s.context_window = static_cast<std::uint32_t>(*w);
    return s;
}

}  // namespace

bool is_missing_conversation(std::string_view text) {
    return text.find(kMissingConversation) != std::string_view::npos;
}

std::optional<std::string> extract_provider_session_id(wire::AgentProvider provider, const json::Value& line) {
    const auto* type = line_type(line);
    if (!type) return std::nullopt;
    switch (provider) {
        case wire::AgentProvider::Claude: {
            // An id is taken only from a line showing that the conversation really worked, so a
            // failed attempt does not supply one.
            bool used = false;
            if (*type == "result") {
                const auto* is_error = line.find("is_error");
                // The flag must be present and false. This is stricter than is_successful_result,
                // which accepts a result without it.
                used = is_error && is_error->kind() == json::Kind::Bool && !is_error->as_bool();
            } else if (*type == "assistant") {
                const auto* error = line.find("error");
                // An explicit null means the same as no error at all.
                used = !error || error->is_null();
            }
            if (!used) return std::nullopt;
            if (const auto* id = json_text(line.find("session_id"))) return *id;
            return std::nullopt;
        }
        case wire::AgentProvider::Codex:
            if (*type != "thread.started") return std::nullopt;
            if (const auto* id = json_text(line.find("thread_id"))) return *id;
            return std::nullopt;
        case wire::AgentProvider::OpenCode:
            // Other typed lines may carry the id, but failures and the "velk_result" line are left
            // out even if they have one.
            if (*type == "error" || *type == "velk_result") return std::nullopt;
            if (const auto* id = json_text(line.find("sessionID"))) return *id;
            return std::nullopt;
        // No conversation id is read for this provider, whatever the line holds.
        case wire::AgentProvider::OpenRouter: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<UsageSample> extract_part_tokens(const json::Value& line) {
    const auto* type = line_type(line);
    if (!type || *type != "step_finish") return std::nullopt;
    const auto* tokens = json_at(line, {"part", "tokens"});
    if (!tokens) return std::nullopt;
    UsageSample s;
    s.kind = UsageSample::Kind::add;
    // Cache reads and writes join the input, and reasoning joins the output. Input 5, cache 100
    // and 20, output 8 and reasoning 2 give 125 in, 10 out and 135 in total.
    s.input =
        count_in(*tokens, {"input"}) + count_in(*tokens, {"cache", "read"}) + count_in(*tokens, {"cache", "write"});
    s.output = count_in(*tokens, {"output"}) + count_in(*tokens, {"reasoning"});
    s.total = s.input + s.output;
    return s;
}

std::optional<UsageSample> usage_sample(wire::AgentProvider provider, const json::Value& line) {
    if (line.kind() != json::Kind::Object) return std::nullopt;
    switch (provider) {
        case wire::AgentProvider::Claude: {
            const auto* type = line_type(line);
            if (!type) return std::nullopt;
            return claude_sample(line, *type);
        }
        case wire::AgentProvider::Codex: return codex_sample(line);
        // Both providers share the "step_finish" shape, so each finished step counts as one turn.
        case wire::AgentProvider::OpenCode:
        case wire::AgentProvider::OpenRouter: return extract_part_tokens(line);
    }
    return std::nullopt;
}

void fold_usage(sessions::AgentUsage& usage, const UsageSample& sample) {
    // The context size is a snapshot of the latest sample for every kind, never a sum. The window
    // is overwritten only when a sample brings one, so a known size survives lines that omit it.
    usage.context_tokens = sample.total;
    if (sample.context_window) usage.context_window = sample.context_window;
    switch (sample.kind) {
        case UsageSample::Kind::add:
            usage.turns += 1;
            usage.total_input_tokens += sample.input;
            usage.total_output_tokens += sample.output;
            break;
        case UsageSample::Kind::set:
            // Each cumulative report still counts as a turn. Reports of 100 and then 250 input
            // tokens leave two turns and a total of 250, where `add` would leave 350.
            usage.turns += 1;
            usage.total_input_tokens = sample.input;
            usage.total_output_tokens = sample.output;
            break;
        case UsageSample::Kind::context_only: break;
    }
}

void extract_token_usage(sessions::AgentUsageCell& usage, wire::AgentProvider provider, const json::Value& line) {
    auto sample = usage_sample(provider, line);
    // Lines without usage stop here, so `change` is not called for them.
    if (!sample) return;
    usage.change([&](sessions::AgentUsage& value) { fold_usage(value, *sample); });
}

}  // namespace velk::agents
