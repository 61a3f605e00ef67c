/*
 * Keeps one process-wide variable, the base folder's URL, and puts it into texts that mention it.
 * The value is worked out from the running program's path on first use, unless a caller has set it
 * before. Reading and setting go through the same mutex.
 */
#include "platform/componentrt/Bootstrap.hpp"

#include "platform/componentrt/OUString.hpp"
#include "platform/componentrt/OslFile.hpp"

#include <mutex>
#include <unistd.h>

namespace
{
struct Variables
{
    // Guards the variables; held with no other lock.
    std::mutex mutex;
    rtl::OUString brandBaseDir;
    bool set = false;
};

Variables& variables()
{
    // Allocated and not deleted, so the variables can still be used while static destructors run.
    static Variables* instance = new Variables;
    return *instance;
}

rtl::OUString programFolderUrl()
{
    char path[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. A
    // failure gives -1, hence an empty folder and "/" below. "/opt/app/run" becomes "/opt/app".
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string folder(path, static_cast<std::size_t>(length > 0 ? length : 0));
    folder = folder.substr(0, folder.rfind('/'));
    rtl::OUString system = rtl::OUString::fromUtf8(folder.empty() ? "/" : folder);
    rtl_uString* result = nullptr;
    osl_getFileURLFromSystemPath(system.handle(), &result);
    rtl::OUString url(result);
    rtl_uString_release(result);
    return url;
}

rtl::OUString brandBaseDir()
{
    Variables& v = variables();
    std::lock_guard lock(v.mutex);
    // A value set beforehand skips the lookup; a later set replaces the cached one.
    if (!v.set)
    {
        v.brandBaseDir = programFolderUrl();
        v.set = true;
    }
    return v.brandBaseDir;
}
} // namespace

extern "C" {
void rtl_bootstrap_expandMacros(rtl_uString** macro)
{
    rtl::OUString text(*macro);
    // Text without a "$" returns before the lock and the path lookup.
    if (text.indexOf(u"$") < 0)
        return;
    rtl::OUString value = brandBaseDir();
    rtl::OUString expanded = text.replaceAll(u"${BRAND_BASE_DIR}", value).replaceAll(u"$BRAND_BASE_DIR", value);
    rtl_uString_assign(macro, expanded.handle());
}

void rtl_bootstrap_set(rtl_uString* name, rtl_uString* value)
{
    if (rtl::OUString(name) != u"BRAND_BASE_DIR")
        return;
    Variables& v = variables();
    std::lock_guard lock(v.mutex);
    v.brandBaseDir = rtl::OUString(value);
    v.set = true;
}
}
