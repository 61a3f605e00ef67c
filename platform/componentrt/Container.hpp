// Named element access of "com.kelt.varn.container" and the change notification of
// "com.kelt.varn.util" that configuration nodes offer.
#pragma once

#include "platform/componentrt/Lang.hpp"

namespace com::kelt::varn::container
{
using rtl::OUString;
using zvq::uno::Any;
using zvq::uno::Sequence;
using zvq::uno::Type;

class COMPONENTRT_PUBLIC XElementAccess : public zvq::uno::XInterface
{
public:
    virtual Type getElementType() = 0;
    virtual bool hasElements() = 0;
    static const Type& static_type();

protected:
    ~XElementAccess() = default;
};

// getByName() throws for a missing name, so a caller that is unsure asks hasByName() first. The
// value comes back as an any and has to be extracted by the caller.
class COMPONENTRT_PUBLIC XNameAccess : public XElementAccess
{
public:
    // Throws NoSuchElementException for a name that is not there.
    virtual Any getByName(const OUString& name) = 0;
    virtual Sequence<OUString> getElementNames() = 0;
    virtual bool hasByName(const OUString& name) = 0;
    static const Type& static_type();

protected:
    ~XNameAccess() = default;
};
} // namespace com::kelt::varn::container

namespace com::kelt::varn::util
{
using rtl::OUString;
using zvq::uno::Any;
using zvq::uno::Reference;
using zvq::uno::Sequence;
using zvq::uno::Type;

// The defaulted comparison covers the path and both values, so two changes to the same element
// with different old values are unequal.
struct COMPONENTRT_PUBLIC ElementChange
{
    Any Accessor; // the changed element's path, relative to the listened node
    Any Element;
    Any ReplacedElement;
    bool operator==(const ElementChange&) const = default;
    static const Type& static_type();
};

// The defaulted comparison also includes the EventObject base, so events that differ only in that
// part are unequal too.
struct COMPONENTRT_PUBLIC ChangesEvent : lang::EventObject
{
    Any Base;
    Sequence<ElementChange> Changes;
    bool operator==(const ChangesEvent&) const = default;
    static const Type& static_type();
};

// Extends XEventListener, so an implementation has to provide that interface's functions as well.
// For configuration changes the call runs inside commit(), which means a slow listener holds up
// the committing thread.
class COMPONENTRT_PUBLIC XChangesListener : public lang::XEventListener
{
public:
    virtual void onChangesOccurred(const ChangesEvent& event) = 0;
    static const Type& static_type();

protected:
    ~XChangesListener() = default;
};

class COMPONENTRT_PUBLIC XChangesNotifier : public zvq::uno::XInterface
{
public:
    virtual void addChangesListener(const Reference<XChangesListener>& listener) = 0;
    virtual void removeChangesListener(const Reference<XChangesListener>& listener) = 0;
    static const Type& static_type();

protected:
    ~XChangesNotifier() = default;
};
} // namespace com::kelt::varn::util
