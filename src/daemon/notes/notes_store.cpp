/*
 * Decides whether a notes section asks for sync, builds its S3 client and prepares the vault
 * directory. Client settings come from the section, with the process environment filling in when
 * the section lacks a full key pair. Failures leave as Error with the step named in front.
 */
#include "daemon/notes/notes_sync.hpp"

#include "daemon/config/config_env.hpp"
#include "daemon/notes/notes_vault.hpp"
#include "util/error.hpp"

namespace velk::notes {

namespace {

bool set(const std::optional<std::string>& v) { return v && !v->empty(); }

std::optional<std::string> env(const char* name) { return process_env(name); }

}  // namespace

// Credentials are not looked at; missing ones show up when build_notes_store throws.
bool sync_configured(const std::optional<NotesSection>& section) {
    return section && section->enabled && set(section->bucket);
}

std::shared_ptr<s3::Client> build_notes_store(const NotesSection& section) {
    if (!set(section.bucket)) throw Error("notes sync requires a [notes].bucket");
    try {
        s3::ClientConfig c;
        c.bucket = *section.bucket;
        // The pair is taken whole: with only one key set, both come from the environment. With
        // both set, the environment's region and endpoint are not read either.
        if (set(section.access_key) && set(section.secret_key)) {
            c.credentials.access_key = *section.access_key;
            c.credentials.secret_key = *section.secret_key;
        } else {
            // The standard environment settings of S3 clients.
            auto id = env("AWS_ACCESS_KEY_ID"), secret = env("AWS_SECRET_ACCESS_KEY");
            if (!id || !secret)
                throw Error(
                    "no credentials: set access_key and secret_key, or AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
            c.credentials.access_key = *id;
            c.credentials.secret_key = *secret;
            c.credentials.session_token = env("AWS_SESSION_TOKEN").value_or("");
            if (auto r = env("AWS_REGION"); r)
                c.region = *r;
            else if (auto d = env("AWS_DEFAULT_REGION"); d)
                c.region = *d;
            if (auto e = env("AWS_ENDPOINT_URL_S3"); e)
                c.endpoint = e;
            else if (auto g = env("AWS_ENDPOINT_URL"); g)
                c.endpoint = g;
            if (c.endpoint && c.endpoint->starts_with("http://")) c.allow_http = true;
        }
        // Applied after the environment, so the section's region wins.
        if (set(section.region)) c.region = *section.region;
        if (set(section.endpoint)) {
            c.endpoint = section.endpoint;
            c.allow_http = section.endpoint->size() >= 7 && section.endpoint->starts_with("http://");
        }
        return std::make_shared<s3::Client>(std::move(c));
    } catch (const std::exception& e) {
        throw Error::with_context("failed to build S3 store for notes", e);
    }
}

std::filesystem::path ensure_notes_vault(const NotesSection& section) {
    auto dir = notes_vault_dir(section);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw Error::with_context("failed to create notes vault " + dir.string(), Error(ec.message()));
    // canonical needs an existing path, hence the creation first.
    auto root = std::filesystem::canonical(dir, ec);
    if (ec) throw Error::with_context("notes vault unavailable: " + dir.string(), Error(ec.message()));
    return root;
}

}  // namespace velk::notes
