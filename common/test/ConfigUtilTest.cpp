/*
 * Checks the built-in default settings and the functions that read configuration values. The first
 * tests compare the whole default map with tables written out here and use it as the lowest layer
 * under user values. Two readers are then contrasted: the global getters, which work on one
 * registered configuration and throw on text they cannot parse, and getConfigValue(), which takes
 * the configuration as an argument and falls back to a default. The registered configuration is
 * shared by the whole process, so a guard object registers it and clears it again.
 */
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Util/LayeredConfiguration.h>

#include <gtest/gtest.h>

#include "common/ConfigUtil.hpp"
#include "common/test/LogCapture.hpp"

using namespace std::chrono_literals;

namespace
{
// The expected defaults, grouped by value.
const char* const EmptyKeys[] = {
    "admin_console.password", "admin_console.username", "ai.api_key", "ai.api_url", "ai.image_api_key",
    "ai.image_api_url", "ai.image_model", "ai.image_size", "ai.model", "certificates.database_path",
    "comment_avatar", "deepl.api_url", "deepl.auth_key", "duden.api_key", "duden.base_url",
    "duden.dictionaries", "duden.property_sets", "grammalecte.base_url",
    "indirection_endpoint.controller_monitor_url", "indirection_endpoint.server_name",
    "indirection_endpoint.url", "libretranslate.api_key", "libretranslate.base_url", "languagetool.api_key",
    "languagetool.base_url", "languagetool.rest_protocol", "languagetool.user_name",
    "net.content_security_policy", "net.frame_ancestors", "net.service_root", "per_view.custom_os_info",
    "quarantine_files.path", "translation.provider", "view_mode.file_extensions", "remote_asset_config.url",
    "remote_config.remote_url", "remote_font_config.url", "remote_links.server_url", "server_name",
    "ssl.cipher_list", "ssl.hpkp.pins.pin", "ssl.hpkp.report_uri", "storage.ssl.ca_file_path",
    "storage.ssl.cert_file_path", "storage.ssl.cipher_list", "storage.ssl.key_file_path",
    "trace.filter.message", "trace.path", "user_interface.brandProductName", "user_interface.brandProductURL",
    "user_interface.logoURL", "ver_suffix", "watermark.text",
};
// A suffix such as [@enable] names an attribute, so "trace.path" and "trace.path[@compress]" are
// separate keys with separate values.
const char* const TrueKeys[] = {
    "admin_console.enable", "admin_console.logging.admin_action", "admin_console.logging.admin_login",
    "admin_console.logging.metrics_fetch", "admin_console.logging.monitor_connect", "ai.allow_user_settings",
    "ai.ethical_rating_message", "allow_update_popup", "canvas_slideshow_enabled", "child_root_path[@relative]",
    "document_signing.enable", "duden.ssl_verification", "file_server_root_path[@relative]",
    "grammalecte.ssl_verification", "libretranslate.ssl_verification", "languagetool.ssl_verification",
    "mount_jail_tree", "per_document.background_autosave", "per_document.background_downloadas",
    "per_document.background_manualsave", "per_document.cleanup[@enable]", "preview_cache[@enable]",
    "security.capabilities", "security.seccomp", "ssl.hpkp.max_age[@enable]", "storage.ssl.as_scheme",
    "storage.wopi[@allow]", "sys_template_path[@relative]", "trace.path[@compress]",
    "user_interface.smart_zoom", "user_interface.statusbar_save_indicator",
    "user_interface.use_integration_theme", "zotero.enable",
};
// A key belongs in one table only; listed twice, it would raise the count of expected entries
// without raising the size of the map, and the two totals checked below would no longer fit.
const char* const FalseKeys[] = {
    "admin_console.enable_pam", "ai.enabled", "ai.show_ai_notebookbar", "ai.show_ai_sidebar", "browser_logging",
    "deepl.allow_user_settings", "deepl.enabled", "duden.allow_user_settings", "duden.enabled",
    "enable_websocket_urp", "experimental_features", "extra_export_formats.impress_bmp",
    "extra_export_formats.impress_gif", "extra_export_formats.impress_png", "extra_export_formats.impress_svg",
    "extra_export_formats.impress_tiff", "grammalecte.allow_user_settings", "grammalecte.enabled",
    "hexify_embedded_urls", "hide_legacy_script_warning", "home_mode.enable",
    "libretranslate.allow_user_settings", "libretranslate.enabled", "languagetool.allow_user_settings",
    "languagetool.enabled", "net.proxy_prefix", "overwrite_mode.enable", "per_document.always_save_on_exit",
    "per_document.redlining_as_comments", "quarantine_files[@enable]", "remote_links.enable",
    "security.allow_external_scripting", "security.enable_macros_execution",
    "security.enable_metrics_unauthenticated", "security.enable_websocket_urp", "security.server_signature",
    "ssl.enable", "ssl.hpkp.report_uri[@enable]", "ssl.hpkp[@enable]", "ssl.hpkp[@report_only]",
    "ssl.sts.enabled", "ssl.termination", "stop_on_config_change", "storage.filesystem[@allow]",
    "storage.wopi.internal_zone", "storage.wopi.is_legacy_server", "trace.outgoing.record",
    "trace.path[@snapshot]", "trace[@enable]", "wasm.enable", "welcome.enable",
};
const std::pair<const char*, const char*> OtherEntries[] = {
    {"ai.deck_budgets.max_slides", "30"},
    {"allowed_languages", "de_DE en_GB en_US es_ES fr_FR it nl pt_BR pt_PT ru"},
    {"cache_files.path", "cache"},
    {"cache_files.expiry_min", "3000"},
    {"child_root_path", "jails"},
    {"duden.message_level", "1"},
    {"duden.orthography_standard", "duden"},
    {"duden.spellchecking_level", "3"},
    {"fetch_update_check", "10"},
    {"fonts_missing.handling", "log"},
    {"file_server_root_path", "browser/../"},
    {"indirection_endpoint.migration_timeout_secs", "180"},
    {"memproportion", "80.0"},
    {"net.client_pong_timeout_secs", "60"},
    {"net.session_park_timeout_secs", "5"},
    {"net.connection_timeout_secs", "30"},
    {"net.listen", "any"},
    {"net.proto", "all"},
    {"num_prespawn_children", "1"},
    {"per_document.autosave_duration_secs", "300"},
    {"per_document.batch_priority", "5"},
    {"per_document.bgsave_priority", "5"},
    {"per_document.bgsave_timeout_secs", "120"},
    {"per_document.cleanup.bad_behavior_period_secs", "60"},
    {"per_document.cleanup.cleanup_interval_ms", "10000"},
    {"per_document.cleanup.idle_time_secs", "300"},
    {"per_document.cleanup.limit_cpu_per", "85"},
    {"per_document.cleanup.limit_dirty_mem_mb", "3072"},
    {"per_document.cleanup.lost_kit_grace_period_secs", "120"},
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
    {"per_view.idle_timeout_secs", "900"},
    {"per_view.min_saved_message_timeout_secs", "6"},
    {"per_view.out_of_focus_timeout_secs", "300"},
    {"preview_cache.limit_dir_size_mb", "1024"},
    {"preview_cache.expiry_min", "1440"},
    {"product_name", "Tarnwick Office Preview"},
    {"quarantine_files.expiry_min", "3000"},
    {"quarantine_files.limit_dir_size_mb", "250"},
    {"quarantine_files.max_versions_to_maintain", "5"},
    {"remote_links.max_chain_depth", "3"},
    {"remote_links.max_links_per_document", "0"},
    {"remote_links.max_remote_docs", "0"},
    {"remote_links.preview_timeout_secs", "60"},
    {"remote_links.reconnect_attempts", "5"},
    {"security.jwt_expiry_secs", "1800"},
    {"security.macro_security_level", "1"},
    {"serverside_config.idle_timeout_secs", "3600"},
    {"serverside_config.max_idle_subforkits", "5"},
    {"ssl.ca_file_path", "./ca-chain.cert.pem"},
    {"ssl.cert_file_path", "./cert.pem"},
    {"ssl.hpkp.max_age", "1000"},
    {"ssl.key_file_path", "./key.pem"},
    {"ssl.min_protocol_version", "TLSv1.2"},
    {"ssl.sts.max_age", "31536000"},
    {"storage.wopi.access_token.default_lifetime_mins", "0"},
    {"storage.wopi.access_token.refresh_timeout_secs", "60"},
    {"storage.wopi.alias_groups[@mode]", "first"},
    {"storage.wopi.locking.refresh", "900"},
    {"storage.wopi.max_file_size", "0"},
    {"sys_template_path", "systemplate"},
    {"user_interface.default_zoom", "100"},
    {"user_interface.mode", "default"},
    {"watermark.opacity", "0.2"},
};

Poco::AutoPtr<ConfigUtil::AppConfigMap> makeConfig(const ConfigUtil::ConfigMap& entries)
{
    // AutoPtr takes over the reference that the new object starts with, so the configuration is
    // deleted when the last AutoPtr lets go.
    return Poco::AutoPtr<ConfigUtil::AppConfigMap>(new ConfigUtil::AppConfigMap(entries));
}

/// Registers a configuration for the global getters while it lives.
class RegisteredConfig
{
public:
    explicit RegisteredConfig(const ConfigUtil::ConfigMap& entries)
        : _config(makeConfig(entries))
    {
        // The member is already built here, so the raw pointer handed over is valid; this object
        // must outlive each use of the registered values.
        ConfigUtil::initialize(_config.get());
    }
    // The body runs before the members are destroyed, so the global registration is cleared while
    // the configuration still exists. With two such objects alive, the first to end would clear
    // the registration for both.
    ~RegisteredConfig() { ConfigUtil::initialize(nullptr); }

private:
    Poco::AutoPtr<ConfigUtil::AppConfigMap> _config;
};
} // namespace

TEST(ConfigDefaultsTest, EveryKeyWithItsValue)
{
    const ConfigUtil::ConfigMap& defaults = ConfigUtil::getDefaultAppConfig();
    // All tables are joined into one list of key and value, so a single loop can check them: 53
    // empty, 33 true, 51 false and 75 other entries make 212.
    std::vector<std::pair<std::string, std::string>> expected;
    for (const char* key : EmptyKeys)
        expected.emplace_back(key, "");
    for (const char* key : TrueKeys)
        expected.emplace_back(key, "true");
    for (const char* key : FalseKeys)
        expected.emplace_back(key, "false");
    for (const auto& [key, value] : OtherEntries)
        expected.emplace_back(key, value);
    ASSERT_EQ(212u, expected.size());

    for (const auto& [key, value] : expected)
    {
        const auto it = defaults.find(key);
        // A missing key must end the test here, because the next line reads through the iterator;
        // a wrong value only reports and lets the loop go on.
        ASSERT_NE(defaults.end(), it) << key;
        EXPECT_EQ(value, it->second) << key;
    }
    // The 212 distinct keys of the table plus accessibility.enable: no duplicate, nothing more.
    EXPECT_EQ(213u, defaults.size());
    EXPECT_EQ("true", defaults.at("accessibility.enable"));
    // This key has no built-in default, so its readers need a fallback of their own.
    EXPECT_EQ(0u, defaults.count("logging.level"));
    // Both calls must return the same object, so the map is not rebuilt on each call.
    EXPECT_EQ(&defaults, &ConfigUtil::getDefaultAppConfig());
}

TEST(ConfigDefaultsTest, LayerOfDefaults)
{
    Poco::AutoPtr<Poco::Util::LayeredConfiguration> config(new Poco::Util::LayeredConfiguration);
    config->add(makeConfig(ConfigUtil::getDefaultAppConfig()), 100); // Searched last.
    // Layers with a lower number are searched first, so this entry hides the default of 80.0 while
    // the keys it lacks still come from the defaults.
    ConfigUtil::ConfigMap user{{"memproportion", "50.0"}};
    config->add(makeConfig(user), 0);

    EXPECT_EQ("50.0", config->getString("memproportion"));
    EXPECT_DOUBLE_EQ(0.2, config->getDouble("watermark.opacity"));
    EXPECT_TRUE(config->getBool("per_document.cleanup[@enable]"));
    EXPECT_EQ(0, config->getInt("storage.wopi.access_token.default_lifetime_mins"));
    EXPECT_EQ("Tarnwick Office Preview", ConfigUtil::getConfigValue(*config, "product_name", "x"));
    // The last two arguments are the fallback and then the minimum: the stored 30 is above 1
    // second, so neither is used.
    EXPECT_EQ(30s, ConfigUtil::getConfigValue(*config, "net.connection_timeout_secs", 5s, 1s));
    EXPECT_EQ(7, ConfigUtil::getConfigValue(*config, "logging.level_number", 7));
}

TEST(ConfigGlobalTest, DefaultsUntilInitialised)
{
    ConfigUtil::initialize(nullptr);
    // The built-in default of this key is "false", and that of the next is 4; getting true and 42
    // shows that the global getters do not consult the defaults map by themselves.
    EXPECT_TRUE(ConfigUtil::getBool("ssl.enable", true));
    EXPECT_EQ(42, ConfigUtil::getInt("per_document.max_concurrency", 42));
    EXPECT_FALSE(ConfigUtil::has("ssl.enable"));
}

TEST(ConfigGlobalTest, ParsesRegisteredValues)
{
    RegisteredConfig registered({{"yes", "Yes"}, {"off", "OFF"}, {"number", "2"}, {"zero", "0"}, {"maybe", "maybe"},
                                 {"hex", "0x1F"}, {"HEX", "0X10"}, {"neg", "-12"}, {"word", "abc"}});
    // Boolean words are matched without regard to case, and a number counts as true unless it is
    // 0.
    EXPECT_TRUE(ConfigUtil::getBool("yes", false));
    EXPECT_FALSE(ConfigUtil::getBool("off", true));
    EXPECT_TRUE(ConfigUtil::getBool("number", false));
    EXPECT_FALSE(ConfigUtil::getBool("zero", true));
    EXPECT_TRUE(ConfigUtil::getBool("missing", true));
    // The fallback covers a missing key only; a value that is present but is no boolean throws.
    EXPECT_THROW(ConfigUtil::getBool("maybe", false), Poco::SyntaxException);

    // A 0x or 0X prefix selects base 16: 0x1F is 1 * 16 + 15 = 31.
    EXPECT_EQ(31, ConfigUtil::getInt("hex", 0));
    EXPECT_EQ(16, ConfigUtil::getInt("HEX", 0));
    EXPECT_EQ(-12, ConfigUtil::getInt("neg", 0));
    EXPECT_EQ(9, ConfigUtil::getInt("missing", 9));
    EXPECT_THROW(ConfigUtil::getInt("word", 0), Poco::SyntaxException);

    EXPECT_TRUE(ConfigUtil::has("word"));
    EXPECT_FALSE(ConfigUtil::has("missing"));
}

TEST(ConfigValueTest, StringFallsBackToDefaultAttribute)
{
    // The lookup order is the key, then the key with [@default] appended, then the caller's value.
    // The two loop entries refer to each other, so expanding either can never end in a text.
    const auto config = makeConfig({{"only[@default]", "from default"}, {"both", "main"}, {"both[@default]", "no"},
                                    {"loop1", "${loop2}"}, {"loop2", "${loop1}"}});
    // The fallback is given as a literal here and as a std::string in the next line, so both forms
    // must yield text.
    EXPECT_EQ("from default", ConfigUtil::getConfigValue(*config, "only", "caller"));
    EXPECT_EQ("main", ConfigUtil::getConfigValue(*config, "both", std::string("caller")));
    EXPECT_EQ("caller", ConfigUtil::getConfigValue(*config, "neither", "caller"));

    // A failed read must leave the output untouched, whether the expansion fails or the key is
    // missing.
    std::string out = "unchanged";
    EXPECT_FALSE(ConfigUtil::tryGetString(*config, "loop1", out));
    EXPECT_EQ("unchanged", out);
    EXPECT_FALSE(ConfigUtil::tryGetString(*config, "neither", out));
    EXPECT_TRUE(ConfigUtil::tryGetString(*config, "both", out));
    EXPECT_EQ("main", out);
}

TEST(ConfigValueTest, TypedValuesNeverThrow)
{
    const auto config = makeConfig({{"int", "abc"}, {"int[@default]", "7"}, {"bad", "x"}, {"bad[@default]", "y"},
                                    {"flag", "on"}, {"flagbad", "maybe"}, {"big", "0xFFFFFFFFFFFFFFFF"},
                                    {"dec", "18446744073709551615"}, {"negative", "-1"}});
    // "abc" is not a number, so the attribute's 7 is tried next. For "bad" both texts fail and the
    // caller's 3 is used; no exception gets out.
    EXPECT_EQ(7, ConfigUtil::getConfigValue(*config, "int", 3));
    EXPECT_EQ(3, ConfigUtil::getConfigValue(*config, "bad", 3));
    EXPECT_EQ(3, ConfigUtil::getConfigValue(*config, "missing", 3));

    EXPECT_TRUE(ConfigUtil::getConfigValue(*config, "flag", false));
    // Both fallbacks are tried, since one alone could match a fixed result by chance.
    EXPECT_TRUE(ConfigUtil::getConfigValue(*config, "flagbad", true));
    EXPECT_FALSE(ConfigUtil::getConfigValue(*config, "flagbad", false));

    // Sixteen hexadecimal F digits are 2^64 - 1, the same number as the decimal text; a signed
    // 64-bit type could not hold it.
    EXPECT_EQ(UINT64_MAX, ConfigUtil::getConfigValue(*config, "big", uint64_t(1)));
    EXPECT_EQ(UINT64_MAX, ConfigUtil::getConfigValue(*config, "dec", uint64_t(1)));
    // A minus sign makes the value invalid for an unsigned type: the fallback 1 is returned
    // instead of -1 wrapping round to 2^64 - 1.
    EXPECT_EQ(uint64_t(1), ConfigUtil::getConfigValue(*config, "negative", uint64_t(1)));
}

TEST(ConfigValueTest, SecondsWithMinimum)
{
    const auto config = makeConfig({{"low", "5"}, {"ok", "45"}, {"bad", "soon"}, {"viaDefault[@default]", "2"},
                                    {"negative", "-4"}});
    LogCapture capture("warning");
    EXPECT_EQ(10s, ConfigUtil::getConfigValue(*config, "low", 30s, 10s));
    EXPECT_TRUE(capture.contains(
        "Config value for low [5] is below the required minimum [10] and will be overridden by the minimum"));
    // Emptied so that the check for no lines covers just the four reads that follow.
    capture.clear();

    EXPECT_EQ(45s, ConfigUtil::getConfigValue(*config, "ok", 30s, 10s));
    EXPECT_EQ(30s, ConfigUtil::getConfigValue(*config, "absent", 30s, 10s));
    // The minimum applies to configured values only: the caller's 3 seconds is returned although
    // it is below 10.
    EXPECT_EQ(3s, ConfigUtil::getConfigValue(*config, "absent", 3s, 10s));
    EXPECT_EQ(30s, ConfigUtil::getConfigValue(*config, "bad", 30s, 10s));
    EXPECT_TRUE(capture.lines().empty());

    // A value found through [@default] is held to the minimum as well: 2 becomes 10.
    EXPECT_EQ(10s, ConfigUtil::getConfigValue(*config, "viaDefault", 30s, 10s));
    EXPECT_TRUE(capture.contains("Config value for viaDefault [2]"));
    // With a minimum of 0, -4 is raised to 0, so no negative duration gets through.
    EXPECT_EQ(0s, ConfigUtil::getConfigValue(*config, "negative", 30s, 0s));
}
