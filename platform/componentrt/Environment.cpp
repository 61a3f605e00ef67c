#include "platform/componentrt/Environment.hpp"

#include "platform/componentrt/DataOps.hpp"
#include "platform/componentrt/Enterable.hpp"
#include "platform/componentrt/EnvironmentRegistry.hpp"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

using componentrt::detail::EnvironmentImpl;
using componentrt::detail::Repr;

namespace
{
struct Environments
{
    std::mutex mutex;
    std::map<std::pair<std::u16string, void*>, EnvironmentImpl*> live;
};

Environments& environments()
{
    static Environments* instance = new Environments; // outlives every static destructor
    return *instance;
}

EnvironmentImpl* impl(uno_Environment* env) { return reinterpret_cast<EnvironmentImpl*>(env); }

void acquireEnv(uno_Environment* env) { impl(env)->count.fetch_add(1, std::memory_order_relaxed); }

void destroy(EnvironmentImpl* env)
{
    env->registry.clear(&env->ext);
    void* library = env->library;
    rtl_uString_release(env->ext.aBase.pTypeName);
    delete env;
    if (library)
        dlclose(library); // loaded with RTLD_NODELETE: the code stays mapped for callers still returning
}

void releaseEnv(uno_Environment* env)
{
    Environments& all = environments();
    {
        std::lock_guard lock(all.mutex);
        if (impl(env)->count.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        auto found = all.live.find(impl(env)->key);
        if (found != all.live.end() && found->second == impl(env)) // a losing twin was never listed
            all.live.erase(found);
    }
    destroy(impl(env));
}

void acquireWeak(uno_Environment* env) { acquireEnv(env); }
void releaseWeak(uno_Environment* env) { releaseEnv(env); }

// Counts only this record: a purpose environment's wrapper counts its own share.
void harden(uno_Environment** hard, uno_Environment* env)
{
    if (*hard)
        (*hard)->release(*hard);
    acquireEnv(env);
    *hard = env;
}

void dispose(uno_Environment* env) { impl(env)->registry.clear(env->pExtEnv); }
void disposing(uno_Environment*) {}

std::u16string text(rtl_uString* str) { return {str->buffer, static_cast<std::size_t>(str->length)}; }

// The folder of the runtime library, where purpose libraries live.
std::string libraryFolder()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&uno_getEnvironment), &info) || !info.dli_fname)
        return ".";
    std::string path = info.dli_fname;
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool validPurpose(std::u16string_view purpose)
{
    if (purpose.empty())
        return false;
    for (char16_t c : purpose)
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_'))
            return false;
    return true;
}

// Loads "<purpose>_env.so"; null when it is missing or lacks the environment's exports.
void* loadPurpose(std::u16string_view purpose, uno_initEnvironmentFunc& init, uno_ext_getMappingFunc& getMapping)
{
    if (!validPurpose(purpose))
        return nullptr;
    std::string path = libraryFolder() + "/" + std::string(purpose.begin(), purpose.end()) + "_env.so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!library)
        return nullptr;
    init = reinterpret_cast<uno_initEnvironmentFunc>(dlsym(library, "uno_initEnvironment"));
    getMapping = reinterpret_cast<uno_ext_getMappingFunc>(dlsym(library, "uno_ext_getMapping"));
    if (!init || !getMapping)
    {
        dlclose(library);
        return nullptr;
    }
    return library;
}

EnvironmentImpl* create(const std::u16string& name, void* context)
{
    auto env = std::make_unique<EnvironmentImpl>();
    uno_initEnvironmentFunc init = nullptr;
    if (name == u"mscx")
        env->repr = Repr::Cpp;
    else if (name.starts_with(u"uno:"))
    {
        env->library = loadPurpose(std::u16string_view(name).substr(4), init, env->getMapping);
        if (!env->library)
            return nullptr;
    }
    else if (name != u"uno")
        return nullptr;
    uno_Environment& base = env->ext.aBase;
    rtl_uString_newFromStr_WithLength(&base.pTypeName, name.data(), static_cast<sal_Int32>(name.size()));
    base.pContext = context;
    base.pExtEnv = &env->ext;
    base.acquire = &acquireEnv;
    base.release = &releaseEnv;
    base.acquireWeak = &acquireWeak;
    base.releaseWeak = &releaseWeak;
    base.harden = &harden;
    base.dispose = &dispose;
    base.environmentDisposing = &disposing;
    componentrt::detail::installRegistryEntries(env->ext);
    env->key = {name, context};
    if (init)
        init(&base); // may replace entries and set the enterable
    return env.release();
}
} // namespace

extern "C" void uno_getEnvironment(uno_Environment** ppEnv, rtl_uString* name, void* context)
{
    if (*ppEnv)
        (*ppEnv)->release(*ppEnv);
    *ppEnv = nullptr;
    if (!name)
        return;
    std::u16string key = text(name);
    Environments& all = environments();
    std::unique_lock lock(all.mutex);
    auto found = all.live.find({key, context});
    if (found != all.live.end())
    {
        EnvironmentImpl* env = found->second;
        env->count.fetch_add(1, std::memory_order_relaxed); // keeps it alive once the lock is gone
        lock.unlock();
        env->ext.aBase.acquire(&env->ext.aBase); // through the entries a purpose environment may wrap
        env->count.fetch_sub(1, std::memory_order_relaxed);
        *ppEnv = &env->ext.aBase;
        return;
    }
    lock.unlock();
    EnvironmentImpl* env = create(key, context);
    if (!env)
        return;
    lock.lock();
    auto [at, inserted] = all.live.emplace(env->key, env);
    if (!inserted)
    {
        lock.unlock();
        env->ext.aBase.release(&env->ext.aBase);
        uno_getEnvironment(ppEnv, name, context);
        return;
    }
    *ppEnv = &env->ext.aBase;
}
