#include "platform/componentrt/Environment.hpp"

#include "platform/componentrt/DataOps.hpp"
#include "platform/componentrt/Enterable.hpp"
#include "platform/componentrt/EnvironmentRegistry.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using componentrt::detail::EnvironmentImpl;
using componentrt::detail::Repr;

namespace
{
// The listing of live environments. Its lock also covers the decision of every release of a
// purpose environment, so that the release that ends one and a lookup that hands it out again
// never overlap: a lookup under the lock either takes a reference while the environment still
// has one, or no longer finds it. Recursive: a purpose release releases its record under it.
// Lock order: a leaf. It may be taken under a caller's locks and the purpose environments' own
// (the enter lock that the inner thread of "uno:affine" holds for life, its outer lock held by a
// caller serving an outbound call, the lock of a thread inside "uno:log" or "uno:unsafe"); no
// other lock is taken under it. A call into a purpose environment gives its own reference back
// under it only once the call has left that environment, so an end decided there never waits
// for the environment that the call was in. Nothing joins or waits while it is held, and the only
// calls out under it are the purpose wrappers' harden and release entries, which only count and
// decide.
struct Environments
{
    std::recursive_mutex mutex;
    std::map<std::pair<std::u16string, void*>, EnvironmentImpl*> live;
};

Environments& environments()
{
    static Environments* instance = new Environments; // outlives every static destructor
    return *instance;
}

EnvironmentImpl* impl(uno_Environment* env) { return reinterpret_cast<EnvironmentImpl*>(env); }

// A count found at 0 belongs to a caller that holds no reference: the record's end is decided
// already, and this reference is counted only so that its release balances.
void acquireEnv(uno_Environment* env)
{
    if (impl(env)->count.fetch_add(1, std::memory_order_relaxed) == 0)
        componentrt::logCallerError("an environment acquired after its last release, by a caller without a reference");
}

// Takes a reference unless the count has reached 0 already.
bool tryAcquire(EnvironmentImpl* env)
{
    sal_Int32 count = env->count.load(std::memory_order_relaxed);
    while (count > 0)
        if (env->count.compare_exchange_weak(count, count + 1, std::memory_order_relaxed))
            return true;
    return false;
}

void destroy(EnvironmentImpl* env)
{
    env->registry.clear(&env->ext);
    void* library = env->library;
    rtl_uString_release(env->ext.aBase.pTypeName);
    delete env;
    if (library)
        dlclose(library); // loaded with RTLD_NODELETE: the code stays mapped for callers still returning
}

// Called under the listing's lock.
void unlist(EnvironmentImpl* env)
{
    Environments& all = environments();
    auto found = all.live.find(env->key);
    if (found != all.live.end() && found->second == env) // a losing twin, or one replaced while ending
        all.live.erase(found);
}

struct PurposeEnding
{
    uno_Environment* env;
    void (*end)(void* context);
    void* context;
};

std::atomic<void (*)(uno_Environment*)> g_endingHook{nullptr};

// What ended while this thread held the listing's lock: purpose wrappers whose last reference
// went, and records whose count reached 0. Both end once the lock is let go, since a wrapper's
// end joins its threads and a record's frees proxies, and either may wait for threads that look
// up or release environments.
thread_local std::vector<PurposeEnding> t_ending;
thread_local std::vector<EnvironmentImpl*> t_unlisted;
thread_local int t_lockDepth = 0;

class ListingLock
{
public:
    ListingLock() : m_lock(environments().mutex) { ++t_lockDepth; }
    ~ListingLock()
    {
        --t_lockDepth;
        m_lock.unlock();
        if (t_lockDepth == 0)
            endUnlisted();
    }
    ListingLock(const ListingLock&) = delete;
    ListingLock& operator=(const ListingLock&) = delete;

private:
    // A wrapper first: its end releases its record.
    static void endUnlisted()
    {
        for (;;)
        {
            if (!t_ending.empty())
            {
                PurposeEnding ending = t_ending.back();
                t_ending.pop_back();
                if (auto hook = g_endingHook.load())
                    hook(ending.env);
                ending.end(ending.context);
            }
            else if (!t_unlisted.empty())
            {
                EnvironmentImpl* env = t_unlisted.back();
                t_unlisted.pop_back();
                destroy(env);
            }
            else
                return;
        }
    }

    std::unique_lock<std::recursive_mutex> m_lock;
};

// Ends the record once: a count that returns to 0 after a late acquire ends nothing again.
void releaseEnv(uno_Environment* env)
{
    ListingLock lock;
    if (impl(env)->count.fetch_sub(1, std::memory_order_acq_rel) != 1 || impl(env)->ended.exchange(true))
        return;
    unlist(impl(env));
    t_unlisted.push_back(impl(env));
}

// A purpose environment's release entry: the wrapper decides under the listing's lock whether
// this is the last reference, and then hands its end to endPurposeEnvironment.
void releasePurpose(uno_Environment* env)
{
    void (*purposeRelease)(uno_Environment*) = impl(env)->purposeRelease;
    ListingLock lock;
    purposeRelease(env);
}

void acquireWeak(uno_Environment* env) { acquireEnv(env); }
void releaseWeak(uno_Environment* env) { releaseEnv(env); }

// Counts only this record: a purpose environment's wrapper counts its own share. Null once the
// count has reached 0.
void harden(uno_Environment** hard, uno_Environment* env)
{
    if (*hard)
        (*hard)->release(*hard);
    *hard = tryAcquire(impl(env)) ? env : nullptr;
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
    if (base.release != &releaseEnv)
    {
        env->purposeRelease = base.release;
        base.release = &releasePurpose;
    }
    return env.release();
}

// A new reference to a listed environment, taken through the entries that a purpose environment
// may wrap; null when it is ending. Called under the listing's lock.
uno_Environment* hardenListed(EnvironmentImpl* env)
{
    uno_Environment* hard = nullptr;
    env->ext.aBase.harden(&hard, &env->ext.aBase);
    return hard;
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
    {
        ListingLock lock;
        auto found = all.live.find({key, context});
        if (found != all.live.end())
            *ppEnv = hardenListed(found->second);
    }
    if (*ppEnv)
        return;
    EnvironmentImpl* env = create(key, context); // outside the lock: a purpose library's init runs here
    if (!env)
        return;
    uno_Environment* listed = nullptr;
    {
        ListingLock lock;
        auto [at, inserted] = all.live.emplace(env->key, env);
        if (!inserted)
        {
            listed = hardenListed(at->second);
            if (!listed) // the listed one is ending: this one takes its place
                at->second = env;
        }
    }
    if (listed)
    {
        env->ext.aBase.release(&env->ext.aBase); // another thread made one first
        *ppEnv = listed;
        return;
    }
    *ppEnv = &env->ext.aBase;
}

namespace componentrt
{
void endPurposeEnvironment(uno_Environment* env, void (*end)(void* context), void* context)
{
    ListingLock lock;
    unlist(impl(env));
    t_ending.push_back({env, end, context});
}

void logCallerError(const char* what) { std::fprintf(stderr, "componentrt: caller error: %s\n", what); }

void setPurposeEndingHook(void (*hook)(uno_Environment* env)) { g_endingHook = hook; }
} // namespace componentrt
