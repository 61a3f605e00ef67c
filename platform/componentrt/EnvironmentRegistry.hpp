// Internal to the runtime library: the record behind every environment and its registry of
// interfaces by object identifier and type. The registry's lock is never held while a free
// function or a release of an interface runs. An interface it hands out is acquired under it, so
// that a revoke cannot free it first: a proxy's acquire (its probe, or registering it again, which
// the recursive lock lets in) runs there on the same thread and must not wait for another.
#pragma once

#include "platform/componentrt/DataOps.hpp"
#include "platform/componentrt/Environment.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace componentrt::detail
{
class ObjectRegistry
{
public:
    struct Registration
    {
        void* object;
        typelib_TypeDescriptionReference* type;
        uno_freeProxyFunc freeProxy; // null for an ordinary interface
        sal_Int32 count;
    };

    // Returns the earlier registration's object (acquired) or null after adding a new one.
    void* add(uno_ExtEnvironment* env, void* object, const std::u16string& oid, typelib_TypeDescriptionReference* type,
              uno_freeProxyFunc freeProxy);
    void revoke(uno_ExtEnvironment* env, void* object);
    bool oidOf(void* object, std::u16string& oid);
    void* find(uno_ExtEnvironment* env, const std::u16string& oid, typelib_TypeDescriptionReference* type);
    std::vector<void*> all(uno_ExtEnvironment* env);
    // Frees the remaining proxies; ordinary interfaces are dropped.
    void clear(uno_ExtEnvironment* env);

private:
    // Guards both maps. Objects handed out are acquired under it, so that a
    // revoke cannot free them first; a proxy's acquire may register again, hence
    // recursive. Revoked proxies are freed after it; no other lock is taken under it
    // but what an acquire takes.
    std::recursive_mutex m_mutex;
    std::unordered_map<std::u16string, std::vector<Registration>> m_byOid;
    std::unordered_map<void*, std::u16string> m_oidOf;
};

struct EnvironmentImpl
{
    uno_ExtEnvironment ext{}; // first: the records are reached by casting
    std::atomic<sal_Int32> count{1};
    std::atomic<bool> ended{false}; // set by the release that decides the end, once
    Repr repr = Repr::Binary;
    ObjectRegistry registry;
    void* library = nullptr;
    uno_ext_getMappingFunc getMapping = nullptr;
    void (*purposeRelease)(uno_Environment*) = nullptr; // the release entry a purpose library installed
    std::pair<std::u16string, void*> key;
};

inline EnvironmentImpl* implOf(uno_Environment* env) { return reinterpret_cast<EnvironmentImpl*>(env); }
inline Repr envRepr(uno_Environment* env) { return implOf(env)->repr; }

void installRegistryEntries(uno_ExtEnvironment& ext);
} // namespace componentrt::detail
