/*
 * Builds the table of default settings and reads settings in two distinct ways. The getters
 * without a configuration argument go through one registered pointer, which initialize must set
 * first, and let a conversion error reach the caller. The getConfigValue overloads work on the
 * configuration they are given, try the key and then its "[@default]" attribute, and turn a failed
 * lookup or conversion into the caller's default. The duration overloads add a lower bound on top
 * of that lookup.
 */
#include "common/ConfigUtil.hpp"

#include <array>
#include <atomic>
#include <string_view>
#include <utility>

#include "common/Log.hpp"

namespace
{
using Entry = std::pair<std::string_view, std::string_view>;

// Keys without an entry have no default: their getter's own default applies.
constexpr Entry DefaultTable[] = {
    {"admin_console.enable", "true"},
    {"admin_console.enable_pam", "false"},
    {"admin_console.logging.admin_action", "true"},
    {"admin_console.logging.admin_login", "true"},
    {"admin_console.logging.metrics_fetch", "true"},
    {"admin_console.logging.monitor_connect", "true"},
    {"admin_console.password", ""},
    {"admin_console.username", ""},
    {"ai.allow_user_settings", "true"},
    {"ai.api_key", ""},
    {"ai.api_url", ""},
    {"ai.deck_budgets.max_slides", "30"},
    {"ai.enabled", "false"},
    {"ai.ethical_rating_message", "true"},
    {"ai.image_api_key", ""},
    {"ai.image_api_url", ""},
    {"ai.image_model", ""},
    {"ai.image_size", ""},
    {"ai.model", ""},
    {"ai.show_ai_notebookbar", "false"},
    {"ai.show_ai_sidebar", "false"},
    {"allow_update_popup", "true"},
    {"allowed_languages", "de_DE en_GB en_US es_ES fr_FR it nl pt_BR pt_PT ru"},
    {"browser_logging", "false"},
    {"cache_files.expiry_min", "3000"},
    {"cache_files.path", "cache"},
    {"canvas_slideshow_enabled", "true"},
    {"certificates.database_path", ""},
    {"child_root_path", "jails"},
    {"child_root_path[@relative]", "true"},
    {"comment_avatar", ""},
    {"deepl.allow_user_settings", "false"},
    {"deepl.api_url", ""},
    {"deepl.auth_key", ""},
    {"deepl.enabled", "false"},
    {"document_signing.enable", "true"},
    {"duden.allow_user_settings", "false"},
    {"duden.api_key", ""},
    {"duden.base_url", ""},
    {"duden.dictionaries", ""},
    {"duden.enabled", "false"},
    {"duden.message_level", "1"},
    {"duden.orthography_standard", "duden"},
    {"duden.property_sets", ""},
    {"duden.spellchecking_level", "3"},
    {"duden.ssl_verification", "true"},
    {"enable_websocket_urp", "false"},
    {"experimental_features", "false"},
    {"extra_export_formats.impress_bmp", "false"},
    {"extra_export_formats.impress_gif", "false"},
    {"extra_export_formats.impress_png", "false"},
    {"extra_export_formats.impress_svg", "false"},
    {"extra_export_formats.impress_tiff", "false"},
    {"fetch_update_check", "10"},
    {"file_server_root_path", "browser/../"},
    {"file_server_root_path[@relative]", "true"},
    {"fonts_missing.handling", "log"},
    {"grammalecte.allow_user_settings", "false"},
    {"grammalecte.base_url", ""},
    {"grammalecte.enabled", "false"},
    {"grammalecte.ssl_verification", "true"},
    {"hexify_embedded_urls", "false"},
    {"hide_legacy_script_warning", "false"},
    {"home_mode.enable", "false"},
    {"indirection_endpoint.controller_monitor_url", ""},
    {"indirection_endpoint.migration_timeout_secs", "180"},
    {"indirection_endpoint.server_name", ""},
    {"indirection_endpoint.url", ""},
    {"languagetool.allow_user_settings", "false"},
    {"languagetool.api_key", ""},
    {"languagetool.base_url", ""},
    {"languagetool.enabled", "false"},
    {"languagetool.rest_protocol", ""},
    {"languagetool.ssl_verification", "true"},
    {"languagetool.user_name", ""},
    {"libretranslate.allow_user_settings", "false"},
    {"libretranslate.api_key", ""},
    {"libretranslate.base_url", ""},
    {"libretranslate.enabled", "false"},
    {"libretranslate.ssl_verification", "true"},
    {"memproportion", "80.0"},
    {"mount_jail_tree", "true"},
    {"net.client_pong_timeout_secs", "60"},
    {"net.connection_timeout_secs", "30"},
    {"net.content_security_policy", ""},
    {"net.frame_ancestors", ""},
    {"net.listen", "any"},
    {"net.proto", "all"},
    {"net.proxy_prefix", "false"},
    {"net.service_root", ""},
    {"net.session_park_timeout_secs", "5"},
    {"num_prespawn_children", "1"},
    {"overwrite_mode.enable", "false"},
    {"per_document.always_save_on_exit", "false"},
    {"per_document.autosave_duration_secs", "300"},
    {"per_document.background_autosave", "true"},
    {"per_document.background_downloadas", "true"},
    {"per_document.background_manualsave", "true"},
    {"per_document.batch_priority", "5"},
    {"per_document.bgsave_priority", "5"},
    {"per_document.bgsave_timeout_secs", "120"},
    {"per_document.cleanup.bad_behavior_period_secs", "60"},
    {"per_document.cleanup.cleanup_interval_ms", "10000"},
    {"per_document.cleanup.idle_time_secs", "300"},
    {"per_document.cleanup.limit_cpu_per", "85"},
    {"per_document.cleanup.limit_dirty_mem_mb", "3072"},
    {"per_document.cleanup.lost_kit_grace_period_secs", "120"},
    {"per_document.cleanup[@enable]", "true"},
    {"per_document.ctl_numerals", "arabic"},
    {"per_document.idle_timeout_secs", "3600"},
    {"per_document.idlesave_duration_secs", "30"},
    {"per_document.limit_convert_secs", "100"},
    {"per_document.limit_file_size_mb", "0"},
    {"per_document.limit_load_secs", "100"},
    {"per_document.limit_num_open_files", "0"},
    {"per_document.limit_stack_mem_kb", "8000"},
    {"per_document.limit_store_failures", "5"},
    {"per_document.limit_virt_mem_mb", "0"},
    {"per_document.max_concurrency", "4"},
    {"per_document.min_time_between_saves_ms", "500"},
    {"per_document.min_time_between_uploads_ms", "5000"},
    {"per_document.redlining_as_comments", "false"},
    {"per_view.custom_os_info", ""},
    {"per_view.idle_timeout_secs", "900"},
    {"per_view.min_saved_message_timeout_secs", "6"},
    {"per_view.out_of_focus_timeout_secs", "300"},
    {"preview_cache.expiry_min", "1440"},
    {"preview_cache.limit_dir_size_mb", "1024"},
    {"preview_cache[@enable]", "true"},
    {"product_name", "Tarnwick Office Preview"},
    {"quarantine_files.expiry_min", "3000"},
    {"quarantine_files.limit_dir_size_mb", "250"},
    {"quarantine_files.max_versions_to_maintain", "5"},
    {"quarantine_files.path", ""},
    {"quarantine_files[@enable]", "false"},
    {"remote_asset_config.url", ""},
    {"remote_config.remote_url", ""},
    {"remote_font_config.url", ""},
    {"remote_links.enable", "false"},
    {"remote_links.max_chain_depth", "3"},
    {"remote_links.max_links_per_document", "0"},
    {"remote_links.max_remote_docs", "0"},
    {"remote_links.preview_timeout_secs", "60"},
    {"remote_links.reconnect_attempts", "5"},
    {"remote_links.server_url", ""},
    {"security.allow_external_scripting", "false"},
    {"security.capabilities", "true"},
    {"security.enable_macros_execution", "false"},
    {"security.enable_metrics_unauthenticated", "false"},
    {"security.enable_websocket_urp", "false"},
    {"security.jwt_expiry_secs", "1800"},
    {"security.macro_security_level", "1"},
    {"security.seccomp", "true"},
    {"security.server_signature", "false"},
    {"server_name", ""},
    {"serverside_config.idle_timeout_secs", "3600"},
    {"serverside_config.max_idle_subforkits", "5"},
    {"ssl.ca_file_path", "./ca-chain.cert.pem"},
    {"ssl.cert_file_path", "./cert.pem"},
    {"ssl.cipher_list", ""},
    {"ssl.enable", "false"},
    {"ssl.hpkp.max_age", "1000"},
    {"ssl.hpkp.max_age[@enable]", "true"},
    {"ssl.hpkp.pins.pin", ""},
    {"ssl.hpkp.report_uri", ""},
    {"ssl.hpkp.report_uri[@enable]", "false"},
    {"ssl.hpkp[@enable]", "false"},
    {"ssl.hpkp[@report_only]", "false"},
    {"ssl.key_file_path", "./key.pem"},
    {"ssl.min_protocol_version", "TLSv1.2"},
    {"ssl.sts.enabled", "false"},
    {"ssl.sts.max_age", "31536000"},
    {"ssl.termination", "false"},
    {"stop_on_config_change", "false"},
    {"storage.filesystem[@allow]", "false"},
    {"storage.ssl.as_scheme", "true"},
    {"storage.ssl.ca_file_path", ""},
    {"storage.ssl.cert_file_path", ""},
    {"storage.ssl.cipher_list", ""},
    {"storage.ssl.key_file_path", ""},
    {"storage.wopi.access_token.default_lifetime_mins", "0"},
    {"storage.wopi.access_token.refresh_timeout_secs", "60"},
    {"storage.wopi.alias_groups[@mode]", "first"},
    {"storage.wopi.internal_zone", "false"},
    {"storage.wopi.is_legacy_server", "false"},
    {"storage.wopi.locking.refresh", "900"},
    {"storage.wopi.max_file_size", "0"},
    {"storage.wopi[@allow]", "true"},
    {"sys_template_path", "systemplate"},
    {"sys_template_path[@relative]", "true"},
    {"trace.filter.message", ""},
    {"trace.outgoing.record", "false"},
    {"trace.path", ""},
    {"trace.path[@compress]", "true"},
    {"trace.path[@snapshot]", "false"},
    {"trace[@enable]", "false"},
    {"translation.provider", ""},
    {"user_interface.brandProductName", ""},
    {"user_interface.brandProductURL", ""},
    {"user_interface.default_zoom", "100"},
    {"user_interface.logoURL", ""},
    {"user_interface.mode", "default"},
    {"user_interface.smart_zoom", "true"},
    {"user_interface.statusbar_save_indicator", "true"},
    {"user_interface.use_integration_theme", "true"},
    {"ver_suffix", ""},
    {"view_mode.file_extensions", ""},
    {"wasm.enable", "false"},
    {"watermark.opacity", "0.2"},
    {"watermark.text", ""},
    {"welcome.enable", "false"},
    {"zotero.enable", "true"},
};

// Atomic because getters may load it on other threads while initialize stores it. It is only an
// address, so the configuration behind it must outlive the last getter call made through it.
std::atomic<const Poco::Util::AbstractConfiguration*> registeredConfig{nullptr};

// Uses POCO's attribute syntax: "net.proto" becomes "net.proto[@default]", which in an XML
// configuration names the default attribute of the net.proto element.
std::string withDefaultSuffix(const std::string& key) { return key + "[@default]"; }

/// Looks key up with read, then key + "[@default]"; any failure of both gives def.
template <typename T, typename Read> T readWithFallback(const std::string& key, T def, Read read)
{
    // The order sets the precedence: a value under key itself wins, and the attribute is asked
    // only after that read has thrown.
    for (const std::string& name : {key, withDefaultSuffix(key)})
    {
        // The try block sits inside the loop so that a failure of the first name still lets the
        // second be tried. Text that doesn't convert is treated like a missing key: for an int,
        // "abc" under key and "7" under key[@default] gives 7.
        try
        {
            return read(name);
        }
        catch (const std::exception&)
        {
        }
    }
    // Reached only when both reads threw, because a successful read returns from inside the loop.
    return def;
}
} // namespace

// Starts from an empty map and copies each entry in, so later changes to entries don't reach this
// layer.
ConfigUtil::AppConfigMap::AppConfigMap(const ConfigMap& entries)
{
    // setRaw stores the text directly, without the change events that POCO's setString raises;
    // nobody can be subscribed while the object is still being constructed.
    for (const auto& [key, value] : entries)
        setRaw(key, value);
}

// Callers share one immutable map by reference; copy it before adding or changing entries.
const ConfigUtil::ConfigMap& ConfigUtil::getDefaultAppConfig()
{
    // A function-local static is initialised on the first call, and the language makes other
    // threads that arrive meanwhile wait until the lambda has finished.
    static const ConfigMap config = []
    {
        ConfigMap map;
        // The extra place is for the entry added after the table, so that filling the map causes
        // no rehash.
        map.reserve(std::size(DefaultTable) + 1);
        // emplace can build a std::string from a string_view, which has no implicit conversion. It
        // also keeps an existing entry, so if a key were listed twice in the table, the first row
        // would win.
        for (const auto& [key, value] : DefaultTable)
            map.emplace(key, value);
        // Added apart from the table but under the same rule: a table row with this key would take
        // precedence over this value.
        map.emplace("accessibility.enable", "true");
        return map;
    }();
    return config;
}

// A later call replaces the pointer, and passing null puts the global getters back to answering
// their defaults.
void ConfigUtil::initialize(const Poco::Util::AbstractConfiguration* config) { registeredConfig = config; }

const Poco::Util::AbstractConfiguration* ConfigUtil::getRegisteredConfig() { return registeredConfig; }

// Looks at key alone. Unlike the getConfigValue overloads it doesn't consult key[@default], so the
// two families can answer differently for the same key.
bool ConfigUtil::getBool(const std::string& key, bool def)
{
    // The pointer is loaded once into a local so that the null test and the call below use the
    // same configuration, even if initialize runs between them.
    const Poco::Util::AbstractConfiguration* config = registeredConfig;
    return config ? config->getBool(key, def) : def;
}

// Follows the same path as getBool, including the single load of the pointer. Here def stands in
// for a missing key, not for text that fails to parse.
int ConfigUtil::getInt(const std::string& key, int def)
{
    const Poco::Util::AbstractConfiguration* config = registeredConfig;
    return config ? config->getInt(key, def) : def;
}

// Tests the exact key only. A setting that exists just as key[@default] gives false here, although
// getConfigValue would still find a value for it.
bool ConfigUtil::has(const std::string& key)
{
    const Poco::Util::AbstractConfiguration* config = registeredConfig;
    // The short circuit keeps a null pointer from being used and makes the answer false before
    // registration.
    return config && config->has(key);
}

bool ConfigUtil::tryGetString(const Poco::Util::AbstractConfiguration& config, const std::string& key,
                              std::string& out)
{
    // A value that is present but empty counts as success and gives true with out set to "".
    // Failure covers more than a missing key, since getString also expands "${...}" references and
    // may throw while doing so.
    try
    {
        // The assignment happens only once getString has returned, which is what leaves out
        // untouched when it throws.
        out = config.getString(key);
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// Builds on tryGetString where the numeric overloads use readWithFallback, with the same order of
// lookup.
std::string ConfigUtil::getConfigValue(const Poco::Util::AbstractConfiguration& config, const std::string& key,
                                       std::string def)
{
    std::string value;
    // The second lookup runs only if the first fails. An empty string is a found value, so a key
    // set to "" returns "" even when def is "x"; callers that want a fallback for empty text must
    // test for it themselves.
    if (tryGetString(config, key, value) || tryGetString(config, withDefaultSuffix(key), value))
        return value;
    return def;
}

// This overload is needed for string literals: without it, a const char* would convert to bool in
// preference to std::string, and the call would silently pick the boolean getter.
std::string ConfigUtil::getConfigValue(const Poco::Util::AbstractConfiguration& config, const std::string& key,
                                       const char* def)
{
    // A null def becomes the empty string, because constructing a std::string from null is
    // undefined. Passing a std::string selects the overload above; passing def again would
    // recurse.
    return getConfigValue(config, key, std::string(def ? def : ""));
}

// The lambda supplies only the conversion; the order of names and the handling of exceptions stay
// in readWithFallback.
int ConfigUtil::getConfigValue(const Poco::Util::AbstractConfiguration& config, const std::string& key, int def)
{
    return readWithFallback(key, def, [&](const std::string& name) { return config.getInt(name); });
}

// Text that is no boolean, such as "maybe", ends in def here, whereas getBool lets the exception
// through.
bool ConfigUtil::getConfigValue(const Poco::Util::AbstractConfiguration& config, const std::string& key, bool def)
{
    return readWithFallback(key, def, [&](const std::string& name) { return config.getBool(name); });
}

uint64_t ConfigUtil::getConfigValue(const Poco::Util::AbstractConfiguration& config, const std::string& key,
                                    uint64_t def)
{
    // T is deduced from def as uint64_t. The cast is there because POCO's 64-bit type may be a
    // different built-in type of the same width.
    return readWithFallback(key, def,
                            [&](const std::string& name) { return static_cast<uint64_t>(config.getUInt64(name)); });
}

namespace
{
// Shared by the seconds and milliseconds overloads. The number is taken in the unit of Duration:
// "300" means 300 s in one and 300 ms in the other, and a suffix such as _secs or _ms in the key
// is not checked.
template <typename Duration>
Duration getDuration(const Poco::Util::AbstractConfiguration& config, const std::string& key, Duration def,
                     Duration minimum)
{
    // Tells a configured 0 from a missing key, since readWithFallback returns 0 in both cases.
    bool found = false;
    // The type is spelled out because T would otherwise be deduced as int from the literal 0 and
    // cut the 64-bit value down.
    const int64_t value = readWithFallback<int64_t>(key, 0,
                                                    [&](const std::string& name)
                                                    {
                                                        const int64_t read = config.getInt64(name);
                                                        // Set after getInt64 has returned, so a read that
                                                        // throws leaves the flag false.
                                                        found = true;
                                                        return read;
                                                    });
    // The default skips the minimum check: with def 2 s and minimum 5 s, a missing key gives 2 s,
    // while a configured "2" gives 5 s.
    if (!found)
        return def;
    // A value equal to the minimum is accepted as it is. Negative values are caught here too as
    // long as the minimum is zero or more.
    if (value < minimum.count())
    {
        Log::warn("Config value for ", key, " [", value, "] is below the required minimum [", minimum.count(),
                  "] and will be overridden by the minimum");
        return minimum;
    }
    return Duration(value);
}
} // namespace

// Fixes Duration to seconds, so minimum and the configured number are compared as whole seconds.
std::chrono::seconds ConfigUtil::getConfigValue(const Poco::Util::AbstractConfiguration& config,
                                                const std::string& key, std::chrono::seconds def,
                                                std::chrono::seconds minimum)
{
    return getDuration(config, key, def, minimum);
}

// Fixes Duration to milliseconds; a configured "500" with a minimum of 1000 ms gives 1000 ms.
std::chrono::milliseconds ConfigUtil::getConfigValue(const Poco::Util::AbstractConfiguration& config,
                                                     const std::string& key, std::chrono::milliseconds def,
                                                     std::chrono::milliseconds minimum)
{
    return getDuration(config, key, def, minimum);
}
