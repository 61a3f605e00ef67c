#pragma once
// The built-in configuration defaults and the typed getters over the server
// application's POCO configuration. The getters may be called from any
// thread (POCO locks each configuration); the registered configuration is set
// once during the server's initialisation.

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <Poco/Util/MapConfiguration.h>

namespace ConfigUtil
{
/// Key -> default value, for the keys that have a built-in default.
using ConfigMap = std::unordered_map<std::string, std::string>;

/// A configuration layer backed by a map, such as the layer of defaults.
class AppConfigMap final : public Poco::Util::MapConfiguration
{
public:
    explicit AppConfigMap(const ConfigMap& entries);
};

/// The built-in defaults plus "accessibility.enable"; built once, lives until exit.
const ConfigMap& getDefaultAppConfig();

/// Registers the application's configuration (not owned) for the global getters.
void initialize(const Poco::Util::AbstractConfiguration* config);
/// The registered configuration; null before initialize.
const Poco::Util::AbstractConfiguration* getRegisteredConfig();

/// The registered value as a boolean, or def when none is registered or the
/// key is missing. An unconvertible value throws Poco::SyntaxException.
bool getBool(const std::string& key, bool def);
/// The registered value as an int (decimal or "0x" hexadecimal), or def.
/// An unparsable value throws Poco::SyntaxException.
int getInt(const std::string& key, int def);
/// Whether a configuration is registered and holds key.
bool has(const std::string& key);

/// Reads key into out; false (out unchanged) when the lookup fails.
bool tryGetString(const Poco::Util::AbstractConfiguration& config, const std::string& key, std::string& out);

// Each reads key, then key + "[@default]", then answers def; they never throw.
std::string getConfigValue(const Poco::Util::AbstractConfiguration& config, const std::string& key,
                           std::string def);
std::string getConfigValue(const Poco::Util::AbstractConfiguration& config, const std::string& key,
                           const char* def);
int getConfigValue(const Poco::Util::AbstractConfiguration& config, const std::string& key, int def);
bool getConfigValue(const Poco::Util::AbstractConfiguration& config, const std::string& key, bool def);
uint64_t getConfigValue(const Poco::Util::AbstractConfiguration& config, const std::string& key, uint64_t def);

/// Whole seconds, raised (with a warning) to minimum when the configured value
/// is below it; def is returned as given when the key is missing.
std::chrono::seconds getConfigValue(const Poco::Util::AbstractConfiguration& config, const std::string& key,
                                    std::chrono::seconds def, std::chrono::seconds minimum);
/// The same in whole milliseconds.
std::chrono::milliseconds getConfigValue(const Poco::Util::AbstractConfiguration& config, const std::string& key,
                                         std::chrono::milliseconds def, std::chrono::milliseconds minimum);

/// A getter above over the registered configuration; def when none is registered.
template <typename T> T getRegisteredValue(const std::string& key, T def)
{
    const Poco::Util::AbstractConfiguration* config = getRegisteredConfig();
    return config ? getConfigValue(*config, key, def) : def;
}

/// A duration getter above over the registered configuration; def when none is registered.
template <typename Duration> Duration getRegisteredValue(const std::string& key, Duration def, Duration minimum)
{
    const Poco::Util::AbstractConfiguration* config = getRegisteredConfig();
    return config ? getConfigValue(*config, key, def, minimum) : def;
}
} // namespace ConfigUtil
