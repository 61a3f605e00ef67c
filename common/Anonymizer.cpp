#include "common/Anonymizer.hpp"

#include "common/Uri.hpp"

// No anonymiser is ever configured in this program: the slot is always empty,
// so both operations below are pass-throughs.

void Anonymizer::mapAnonymized(const std::string& /*plain*/, const std::string& /*anonymized*/) {}

std::string FileUtil::anonymizeUrl(const std::string& url) { return url; }

std::string FileUtil::logUri(const std::string& uri) { return anonymizeUrl(Uri::hideCredentials(uri)); }

std::string Util::anonymizeUrl(const std::string& url) { return FileUtil::anonymizeUrl(url); }
