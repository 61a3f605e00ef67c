/*
 * Keeps a process-wide tree of configuration values in memory, with reads by path, batched writes
 * and change listeners. Access objects and the wrapper read the tree under its mutex; writes are
 * queued in a ConfigurationChanges batch and reach the tree in commit. A commit checks its keys,
 * writes them and gathers one event per affected registration under the mutex, then calls the
 * listeners without it. Access objects hold a path and not a node, so they look the node up on
 * each call and carry on after the tree is replaced.
 */
#include "platform/componentrt/Configuration.hpp"

#include "platform/componentrt/Beans.hpp"
#include "platform/componentrt/ComponentContext.hpp"
#include "platform/componentrt/ConfigurationTree.hpp"
#include "platform/componentrt/Container.hpp"
#include "platform/componentrt/StandInContext.hpp"
#include "platform/componentrt/WeakReference.hpp"

#include <algorithm>
#include <mutex>
#include <string>

namespace
{
using com::kelt::varn::container::NoSuchElementException;
using com::kelt::varn::container::XNameAccess;
using com::kelt::varn::util::ChangesEvent;
using com::kelt::varn::util::ElementChange;
using com::kelt::varn::util::XChangesListener;
using com::kelt::varn::util::XChangesNotifier;
using componentrt::detail::ConfigNode;
using rtl::OUString;
using zvq::uno::Any;
using zvq::uno::Reference;
using zvq::uno::Sequence;
using zvq::uno::XInterface;

// Empty parts are dropped, so "/a//b/" and "a/b" both give a, b. The parts are views into the
// argument, whose text must outlive them.
std::vector<std::u16string_view> segments(std::u16string_view path)
{
    std::vector<std::u16string_view> parts;
    while (!path.empty())
    {
        std::size_t slash = path.find(u'/');
        std::u16string_view part = path.substr(0, slash);
        if (!part.empty())
            parts.push_back(part);
        // The last part needs its own case: npos + 1 wraps to 0, which would leave the path
        // unchanged and the loop endless.
        path = slash == std::u16string_view::npos ? std::u16string_view() : path.substr(slash + 1);
    }
    return parts;
}

// Builds the normalised form that registrations are compared by: for a, b, c a count of 2 gives
// "/a/b", and 0 gives "", the root.
std::u16string joined(const std::vector<std::u16string_view>& parts, std::size_t count)
{
    std::u16string path;
    for (std::size_t i = 0; i < count; ++i)
        path.append(u"/").append(parts[i]);
    return path;
}

struct Registration
{
    std::u16string path; // normalised node path: "/a/b", "" for the root
    // Only compared, never dereferenced; the access object's destructor removes the entries that
    // carry its address.
    const void* owner;
    // Weak, because a strong reference would keep the access object alive and its destructor,
    // which drops the registration, would not run.
    zvq::uno::WeakReferenceHelper source;
    Reference<XChangesListener> listener;
};

// What one registration gets to hear of a commit. The index holds only while the mutex stays
// locked; the listener is copied so that it can be called after the unlock, even if it is removed
// meanwhile.
struct Notification
{
    std::size_t registration;
    Reference<XChangesListener> listener;
    ChangesEvent event;
    std::vector<ElementChange> changes;
};

// The process's tree and the listeners of its nodes; everything under one mutex.
struct Tree
{
    // Guards the tree and the registrations. A change names its source under it
    // (the weak reference's lock is taken under it, never the other way); listeners
    // are called and released after it.
    std::mutex mutex;
    ConfigNode root = componentrt::detail::buildSchema();
    std::vector<Registration> registrations;

    // Follows the first count parts from the root; null when one is missing, the root itself for a
    // count of 0. The caller holds the mutex for as long as it uses the node.
    ConfigNode* find(const std::vector<std::u16string_view>& parts, std::size_t count)
    {
        ConfigNode* node = &root;
        for (std::size_t i = 0; i < count && node; ++i)
        {
            auto child = node->children.find(parts[i]);
            node = child == node->children.end() ? nullptr : &child->second;
        }
        return node;
    }

    // Whether a commit may write the key: it exists, or an extensible node takes it.
    bool writable(const std::vector<std::u16string_view>& parts)
    {
        if (parts.empty())
            return false;
        ConfigNode* node = &root;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        {
            auto child = node->children.find(parts[i]);
            // The deepest existing node decides for everything below it: for "/a/b/c/k" with no c
            // under b, the key is accepted only if b is extensible.
            if (child == node->children.end())
                return node->extensible;
            node = &child->second;
        }
        return node->extensible || node->values.count(parts.back());
    }

    // Returns the node that is to hold the key, making missing nodes on the way. It does no
    // checking itself, so writable must have accepted the path first.
    ConfigNode& materialise(const std::vector<std::u16string_view>& parts)
    {
        ConfigNode* node = &root;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        {
            bool extensible = node->extensible;
            node = &node->children[OUString(parts[i])];
            // Passes the flag down, so that further keys below a node made here are accepted by
            // later commits too.
            node->extensible = node->extensible || extensible;
        }
        return *node;
    }
};

Tree& tree()
{
    static Tree* instance = new Tree; // lives as long as the process
    return *instance;
}

[[noreturn]] void noSuchElement(std::u16string_view what, std::u16string_view path)
{
    throw NoSuchElementException(OUString(what) + path);
}

// The listeners of every node from the changed key's node up to the root, each registration once,
// in the order they come; each collects the changes below its node.
void collect(Tree& t, std::vector<Notification>& notes, const std::vector<std::u16string_view>& parts,
             const Any& value, const Any& replaced)
{
    // Starts at the node that holds the key, not at the key: for "/a/b/k" it visits "/a/b", "/a"
    // and "".
    for (std::size_t depth = parts.size(); depth-- > 0;)
    {
        std::u16string nodePath = joined(parts, depth);
        for (std::size_t r = 0; r < t.registrations.size(); ++r)
        {
            if (t.registrations[r].path != nodePath)
                continue;
            // A registration already noted gets the change appended, so a commit of several keys
            // reaches it as one event.
            auto note = std::find_if(notes.begin(), notes.end(), [r](const Notification& n) { return n.registration == r; });
            if (note == notes.end())
                note = notes.insert(notes.end(), Notification{r, t.registrations[r].listener, {}, {}});
            // The extra 1 skips the slash: "/a/b/k" seen from "/a" becomes "b/k", and from the
            // root, whose path is empty, "a/b/k".
            std::u16string relative = joined(parts, parts.size()).substr(nodePath.size() + 1);
            note->changes.push_back(ElementChange{Any(OUString(relative)), value, replaced});
        }
    }
}

class ConfigurationAccess final : public cppu::WeakImplHelper<XNameAccess, XChangesNotifier>
{
public:
    explicit ConfigurationAccess(std::u16string path) : m_path(std::move(path)) {}
    ~ConfigurationAccess() override
    {
        // Outlives the lock, so the listeners are released after the unlock; their destructors may
        // come back to this mutex.
        std::vector<Registration> gone;
        Tree& t = tree();
        std::lock_guard lock(t.mutex);
        for (auto it = t.registrations.begin(); it != t.registrations.end();)
        {
            if (it->owner == this)
            {
                gone.push_back(std::move(*it));
                it = t.registrations.erase(it);
            }
            else
                ++it;
        }
    }

    zvq::uno::Type getElementType() override { return cppu::UnoType<Any>::get(); }
    bool hasElements() override { return getElementNames().hasElements(); }

    Any getByName(const OUString& name) override
    {
        Tree& t = tree();
        std::unique_lock lock(t.mutex);
        ConfigNode& node = current(t);
        // Values are looked up before child nodes, so a value wins over a node of the same name.
        auto value = node.values.find(name);
        if (value != node.values.end())
            return value->second;
        if (!node.children.count(name))
            noSuchElement(u"no configuration element ", m_path + u"/" + std::u16string(name.view()));
        // node must not be used from here on. The object made next takes the mutex in its
        // destructor, so it must not be destroyed under the lock if wrapping it fails.
        lock.unlock();
        return Any(Reference<XNameAccess>(new ConfigurationAccess(m_path + u"/" + std::u16string(name.view()))));
    }

    Sequence<OUString> getElementNames() override
    {
        Tree& t = tree();
        std::lock_guard lock(t.mutex);
        ConfigNode& node = current(t);
        // Sized for both maps together, which the two loops then fill exactly: child nodes first,
        // then values.
        Sequence<OUString> names(static_cast<sal_Int32>(node.children.size() + node.values.size()));
        OUString* out = names.getArray();
        for (const auto& child : node.children)
            *out++ = child.first;
        for (const auto& value : node.values)
            *out++ = value.first;
        return names;
    }

    bool hasByName(const OUString& name) override
    {
        Tree& t = tree();
        std::lock_guard lock(t.mutex);
        ConfigNode& node = current(t);
        return node.children.count(name) || node.values.count(name);
    }

    // Adding a listener twice registers it twice: it is then called twice per commit, and each
    // removal takes back one registration.
    void addChangesListener(const Reference<XChangesListener>& listener) override
    {
        if (!listener.is())
            return;
        zvq::uno::WeakReferenceHelper source(Reference<XInterface>(static_cast<cppu::OWeakObject*>(this)));
        Tree& t = tree();
        std::lock_guard lock(t.mutex);
        t.registrations.push_back(Registration{m_path, this, source, listener});
    }

    void removeChangesListener(const Reference<XChangesListener>& listener) override
    {
        // Keeps the listener alive past the unlock, so that its destructor does not run under the
        // mutex.
        Reference<XChangesListener> gone;
        Tree& t = tree();
        std::lock_guard lock(t.mutex);
        for (auto it = t.registrations.begin(); it != t.registrations.end(); ++it)
            if (it->owner == this && it->listener == listener)
            {
                gone = it->listener;
                t.registrations.erase(it);
                return;
            }
    }

private:
    // The caller must hold the mutex, and the node is valid only until it is released. Throws when
    // a replaced tree no longer has the path.
    ConfigNode& current(Tree& t)
    {
        auto parts = segments(m_path);
        ConfigNode* node = t.find(parts, parts.size());
        if (!node)
            noSuchElement(u"configuration node is gone: ", m_path);
        return *node;
    }

    std::u16string m_path;
};

// Creates configuration access objects for node paths ("nodepath" argument).
class ConfigurationProvider final : public cppu::WeakImplHelper<com::kelt::varn::lang::XMultiServiceFactory>
{
public:
    Reference<XInterface> createInstance(const OUString& name) override
    {
        // With no arguments there is no node path, so the supported service name ends in
        // NoSuchElementException, while other names give null.
        return createInstanceWithArguments(name, {});
    }
    Reference<XInterface> createInstanceWithArguments(const OUString& name, const Sequence<Any>& arguments) override
    {
        if (name != u"com.kelt.varn.configuration.ConfigurationAccess")
            return {};
        OUString nodePath;
        // The path may come as a NamedValue or a PropertyValue; other arguments are ignored, and
        // of several paths the last one counts.
        for (const Any& argument : arguments)
        {
            com::kelt::varn::beans::NamedValue named;
            com::kelt::varn::beans::PropertyValue property;
            if ((argument >>= named) && named.Name == u"nodepath")
                named.Value >>= nodePath;
            else if ((argument >>= property) && property.Name == u"nodepath")
                property.Value >>= nodePath;
        }
        auto parts = segments(nodePath);
        {
            Tree& t = tree();
            std::lock_guard lock(t.mutex);
            // The root cannot be opened: "/" has no parts and is refused like an unknown node.
            if (parts.empty() || !t.find(parts, parts.size()))
                noSuchElement(u"no configuration node ", nodePath);
        }
        // Passes the rebuilt path, not the caller's text: collect compares paths as strings, so a
        // listener registered under "/a/b/" would never match "/a/b".
        return Reference<XInterface>(static_cast<cppu::OWeakObject*>(
            new ConfigurationAccess(joined(parts, parts.size()))));
    }
    Sequence<OUString> getAvailableServiceNames() override
    {
        return {u"com.kelt.varn.configuration.ConfigurationAccess"};
    }
};
} // namespace

namespace comphelper
{
namespace detail
{
// The context is ignored: there is one tree per process, and the wrapper has no state of its own.
const ConfigurationWrapper& ConfigurationWrapper::get(const Reference<zvq::uno::XComponentContext>&)
{
    static const ConfigurationWrapper wrapper;
    return wrapper;
}

Any ConfigurationWrapper::getPropertyValue(std::u16string_view path) const
{
    auto parts = segments(path);
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    // Looks up the parent node, as the last part names a value. A path that leads to a node
    // instead of a value is reported as an unknown key.
    ConfigNode* node = parts.empty() ? nullptr : t.find(parts, parts.size() - 1);
    if (node)
        if (auto value = node->values.find(parts.back()); value != node->values.end())
            return value->second;
    noSuchElement(u"unknown configuration key ", path);
}

// Only queues the change. Reads do not see it, and an unknown key is not reported, until commit.
void ConfigurationWrapper::setPropertyValue(const std::shared_ptr<ConfigurationChanges>& batch,
                                            std::u16string_view path, const Any& value) const
{
    batch->m_changes.emplace_back(OUString(path), value);
}
} // namespace detail

std::shared_ptr<ConfigurationChanges> ConfigurationChanges::create(const Reference<zvq::uno::XComponentContext>&)
{
    return std::make_shared<ConfigurationChanges>();
}

void ConfigurationChanges::commit() const
{
    // Outlives the lock block: an event may hold the last reference to its access object, whose
    // destructor locks the mutex.
    std::vector<Notification> notes;
    {
        Tree& t = tree();
        std::lock_guard lock(t.mutex);
        // Checks the whole batch before the first write, so an unknown key leaves the tree
        // unchanged.
        for (const auto& change : m_changes)
            if (!t.writable(segments(change.first)))
                noSuchElement(u"unknown configuration key ", change.first);
        for (const auto& change : m_changes)
        {
            auto parts = segments(change.first);
            Any& slot = t.materialise(parts).values[OUString(parts.back())];
            // Copied before the slot is overwritten. A new key has just been inserted with an
            // empty Any, which listeners then get as the replaced value.
            Any replaced = slot;
            slot = change.second;
            collect(t, notes, parts, change.second, replaced);
        }
        for (Notification& note : notes)
        {
            // Has to happen under the same lock as collect, since a removed registration would
            // shift the indices. Gives null for an access object that is being destroyed.
            note.event.Source = t.registrations[note.registration].source.get();
            note.event.Changes = Sequence<ElementChange>(note.changes.data(), static_cast<sal_Int32>(note.changes.size()));
        }
    }
    for (const Notification& note : notes)
    {
        if (!note.event.Source.is())
            continue; // its node access is going away
        try
        {
            // Called without the mutex, so a listener may read the configuration, commit or remove
            // itself.
            note.listener->onChangesOccurred(note.event);
        }
        catch (const zvq::uno::Exception&)
        {
            // one failing listener does not keep the others from hearing of the change
        }
    }
}
} // namespace comphelper

namespace com::kelt::varn::configuration
{
Reference<lang::XMultiServiceFactory> theDefaultProvider::get(const Reference<zvq::uno::XComponentContext>& context)
{
    return cppu::getSingleton<lang::XMultiServiceFactory>(context, u"com.kelt.varn.configuration.theDefaultProvider");
}
} // namespace com::kelt::varn::configuration

namespace componentrt
{
// Registrations stay and no listener is called. The old tree ends up in fresh, which is destroyed
// after the unlock.
void resetConfiguration()
{
    ConfigNode fresh = detail::buildSchema();
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    std::swap(t.root, fresh);
}

void addConfigurationProvider(StandInContext& context)
{
    Reference<XInterface> provider(static_cast<cppu::OWeakObject*>(new ConfigurationProvider));
    // The name must be the one theDefaultProvider::get asks for, with the "/singletons/" prefix
    // that cppu::getSingleton adds.
    context.setValue(u"/singletons/com.kelt.varn.configuration.theDefaultProvider", Any(provider));
}
} // namespace componentrt
