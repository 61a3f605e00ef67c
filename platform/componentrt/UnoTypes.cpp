// Types of the runtime's base interfaces and exceptions, and the helpers behind Reference and Any.
#include "platform/componentrt/InterfaceDescription.hpp"
#include "platform/componentrt/OslMutex.hpp"
#include "platform/componentrt/ValueType.hpp"

#include <string>
#include <vector>

namespace cppu::detail
{
// Answers the shared Type of a simple class. The reference stays valid for the rest of the run
// because it points into a static vector that isn't changed once filled.
const zvq::uno::Type& simpleType(typelib_TypeClass typeClass)
{
    // Filled on the first call; C++ makes other threads wait until the initialiser has finished,
    // so no lock is needed here.
    static const std::vector<zvq::uno::Type> types = []
    {
        std::vector<zvq::uno::Type> all;
        for (int c = typelib_TypeClass_VOID; c <= typelib_TypeClass_ANY; ++c)
            all.emplace_back(*typelib_static_type_getByTypeClass(static_cast<typelib_TypeClass>(c)));
        return all;
    }();
    // The class value itself is the index, so the entries must stay in enum order without gaps. A
    // class above ANY, such as an interface or struct, gets entry 0 instead of reading past the
    // end.
    return types[typeClass <= typelib_TypeClass_ANY ? typeClass : 0];
}

// Describes an interface by names alone: the methods become references called "name::operation",
// without parameters or return types. The static_type functions below use describeInterface
// instead, which takes those details too.
zvq::uno::Type interfaceType(const char* name, const zvq::uno::Type& base,
                             std::initializer_list<const char*> operations)
{
    // Held from the check for an existing description until the new one is registered, so that two
    // threads can't both describe the same interface.
    osl::MutexGuard guard(*osl::Mutex::getGlobalMutex());
    typelib_TypeDescriptionReference* ref = nullptr;
    typelib_static_type_init(&ref, typelib_TypeClass_INTERFACE, name);
    // A description is already attached to this name, so it is kept and the base and operations
    // passed in are ignored.
    if (ref->pType.load())
        return zvq::uno::Type(ref);
    std::vector<typelib_TypeDescriptionReference*> members;
    for (const char* operation : operations)
    {
        // For the name "a.XFoo" and the operation "bar" the member is called "a.XFoo::bar".
        std::string member = std::string(name) + "::" + operation;
        typelib_TypeDescriptionReference* memberRef = nullptr;
        typelib_static_type_init(&memberRef, typelib_TypeClass_INTERFACE_METHOD, member.c_str());
        members.push_back(memberRef);
    }
    typelib_TypeDescriptionReference* bases[] = {base.getTypeLibType()};
    // A base that isn't an interface, such as void, means no base: the count becomes 0 and the
    // entry in bases goes unused.
    bool hasBase = base.getTypeClass() == typelib_TypeClass_INTERFACE;
    typelib_InterfaceTypeDescription* desc = nullptr;
    typelib_typedescription_newMIInterface(&desc, ref->pTypeName, hasBase ? 1 : 0, bases,
                                           static_cast<sal_Int32>(members.size()), members.data());
    typelib_typedescription_register(&desc);
    return zvq::uno::Type(ref);
}

// Names the type first, then builds a description under that same name and registers it; the
// returned Type refers to the name. Unlike interfaceType it doesn't look for an earlier
// description, so callers keep the result, as the exception types below do in function statics.
zvq::uno::Type registerValueType(typelib_TypeClass typeClass, const char* name, sal_Int32 size, sal_Int32 alignment,
                                 const typelib_ValueOps* ops, const zvq::uno::Type* base)
{
    typelib_TypeDescriptionReference* ref = nullptr;
    typelib_static_type_init(&ref, typeClass, name);
    typelib_TypeDescription* desc = nullptr;
    typelib_typedescription_newValueType(&desc, typeClass, ref->pTypeName, size, alignment, ops,
                                         base ? base->getTypeLibType() : nullptr);
    typelib_typedescription_register(&desc);
    return zvq::uno::Type(ref);
}
} // namespace cppu::detail

namespace
{
// An exception type described member by member, so that its values cross the binary bridge.
template <class E>
zvq::uno::Type exceptionType(const char* name, const zvq::uno::Type* base,
                             std::vector<cppu::detail::FieldSpec> more = {})
{
    // The type has to be registered with its size and value operations before describeFields can
    // add members to it.
    zvq::uno::Type type = cppu::detail::valueType<E>(typelib_TypeClass_EXCEPTION, name, base);
    using cppu::detail::offsetOf;
    // Message and Context are inherited, so in a derived class &E::Message is a pointer to a
    // member of the base. The casts turn it into a member of E, which makes offsetOf measure from
    // the start of E.
    std::vector<cppu::detail::FieldSpec> fields{
        {"Message", cppu::UnoType<rtl::OUString>::get(),
         offsetOf<E>(static_cast<rtl::OUString E::*>(&E::Message))},
        {"Context", zvq::uno::XInterface::static_type(),
         offsetOf<E>(static_cast<zvq::uno::Reference<zvq::uno::XInterface> E::*>(&E::Context))}};
    // The members a class adds itself follow the two common ones.
    fields.insert(fields.end(), more.begin(), more.end());
    cppu::detail::describeFields(type, fields);
    return type;
}
} // namespace

namespace zvq::uno
{
// The root of the interface types: it has no base, and its methods mention only simple types and
// Type. The other static_type functions can therefore call it while they initialise their own
// static without coming back to themselves, which C++ doesn't allow.
const Type& XInterface::static_type()
{
    static const Type type = cppu::detail::describeInterface(
        "zvq.uno.XInterface", {},
        {{"queryInterface", cppu::UnoType<Any>::get(), {{"type", cppu::UnoType<Type>::get()}}},
         {"acquire", cppu::UnoType<void>::get()},
         {"release", cppu::UnoType<void>::get()}});
    return type;
}

const Type& XAdapter::static_type()
{
    static const Type type = cppu::detail::describeInterface("zvq.uno.XAdapter", {XInterface::static_type()},
                                                             {{"queryAdapted", XInterface::static_type()}});
    return type;
}

// The first call also sets up XAdapter and XInterface. The dependency runs one way only: XAdapter
// must not mention XWeak in turn, or the two initialisers would wait on each other.
const Type& XWeak::static_type()
{
    static const Type type = cppu::detail::describeInterface("zvq.uno.XWeak", {XInterface::static_type()},
                                                             {{"queryAdapter", XAdapter::static_type()}});
    return type;
}

const Type& XAggregation::static_type()
{
    static const Type type = cppu::detail::describeInterface(
        "zvq.uno.XAggregation", {XInterface::static_type()},
        {{"setDelegator", cppu::UnoType<void>::get(), {{"delegator", XInterface::static_type()}}},
         {"queryAggregation", cppu::UnoType<Any>::get(), {{"type", cppu::UnoType<Type>::get()}}}});
    return type;
}

namespace
{
// Takes over a string that came with one reference.
rtl::OUString take(rtl_uString* message)
{
    // The string object takes a reference of its own, so the one handed in is given back on the
    // next line; without that each failure message would leak.
    rtl::OUString text(message);
    rtl_uString_release(message);
    return text;
}
} // namespace

namespace detail
{
// Answers the wanted interface with one reference that the caller must release, or null if the
// object is null or doesn't support the type.
XInterface* queryInterface(XInterface* object, const Type& type)
{
    if (!object)
        return nullptr;
    Any answer = object->queryInterface(type);
    // An object that lacks the interface answers with an any of another class, normally void,
    // whose data must not be read as a pointer.
    if (answer.getValueTypeClass() != typelib_TypeClass_INTERFACE)
        return nullptr;
    XInterface* found = *static_cast<XInterface* const*>(answer.getValue());
    // The any drops its own reference when this function returns, so the result needs another one
    // first.
    if (found)
        found->acquire();
    return found;
}

// Answers the object's XInterface pointer, which UNO requires to be the same for each query on one
// object, so two references can be compared by it. The result carries no reference and is valid
// only while the caller holds the object.
XInterface* identity(XInterface* object)
{
    XInterface* self = queryInterface(object, XInterface::static_type());
    if (self)
        self->release(); // the caller's reference keeps it alive
    return self;
}

void throwUnsatisfiedQuery(const Type& type, XInterface* context)
{
    // The temporary Reference holds the context object, so it stays alive for as long as the
    // exception carries it.
    throw RuntimeException(take(cppu_unsatisfied_iquery_msg(type.getTypeLibType())), Reference<XInterface>(context));
}

void throwUnsatisfiedSet(const Type& type)
{
    throw RuntimeException(take(cppu_unsatisfied_iset_msg(type.getTypeLibType())));
}
} // namespace detail

void Any::throwExtractionFailure(const Type& wanted) const
{
    throw RuntimeException(take(cppu_Any_extraction_failure_msg(this, wanted.getTypeLibType())));
}

Exception::~Exception() = default;
// Each exception class here answers its own static_type. getCaughtException catches by the base
// class and depends on this to find the real type; a new class without it would be reported as its
// base.
const Type& Exception::getDynamicType() const { return static_type(); }
const Type& Exception::static_type()
{
    static const Type type = exceptionType<Exception>("zvq.uno.Exception", nullptr);
    return type;
}

RuntimeException::~RuntimeException() = default;
const Type& RuntimeException::getDynamicType() const { return static_type(); }
const Type& RuntimeException::static_type()
{
    // Asking for the base's type in the argument registers Exception first, so a derived
    // description always finds its base. DeploymentException extends the chain by one more step.
    static const Type type = exceptionType<RuntimeException>(
        "zvq.uno.RuntimeException", &Exception::static_type());
    return type;
}

DeploymentException::~DeploymentException() = default;
const Type& DeploymentException::getDynamicType() const { return static_type(); }
const Type& DeploymentException::static_type()
{
    static const Type type = exceptionType<DeploymentException>(
        "zvq.uno.DeploymentException", &RuntimeException::static_type());
    return type;
}
} // namespace zvq::uno

namespace com::kelt::varn::lang
{
using zvq::uno::Type;

DisposedException::~DisposedException() = default;
const Type& DisposedException::getDynamicType() const { return static_type(); }
const Type& DisposedException::static_type()
{
    static const Type type = exceptionType<DisposedException>(
        "com.kelt.varn.lang.DisposedException", &zvq::uno::RuntimeException::static_type());
    return type;
}

IllegalArgumentException::~IllegalArgumentException() = default;
const Type& IllegalArgumentException::getDynamicType() const { return static_type(); }
const Type& IllegalArgumentException::static_type()
{
    // Derives from Exception directly, so a handler for RuntimeException doesn't catch it.
    // ArgumentPosition is declared in this class, so its member pointer needs no cast.
    static const Type type = exceptionType<IllegalArgumentException>(
        "com.kelt.varn.lang.IllegalArgumentException", &zvq::uno::Exception::static_type(),
        {{"ArgumentPosition", cppu::UnoType<sal_Int16>::get(),
          cppu::detail::offsetOf<IllegalArgumentException>(&IllegalArgumentException::ArgumentPosition)}});
    return type;
}

WrappedTargetException::~WrappedTargetException() = default;
const Type& WrappedTargetException::getDynamicType() const { return static_type(); }
const Type& WrappedTargetException::static_type()
{
    // TargetException is an any, so it can carry another exception whole, for example one that
    // getCaughtException returned.
    static const Type type = exceptionType<WrappedTargetException>(
        "com.kelt.varn.lang.WrappedTargetException", &zvq::uno::Exception::static_type(),
        {{"TargetException", cppu::UnoType<zvq::uno::Any>::get(),
          cppu::detail::offsetOf<WrappedTargetException>(&WrappedTargetException::TargetException)}});
    return type;
}
} // namespace com::kelt::varn::lang

namespace com::kelt::varn::container
{
NoSuchElementException::~NoSuchElementException() = default;
const zvq::uno::Type& NoSuchElementException::getDynamicType() const { return static_type(); }
const zvq::uno::Type& NoSuchElementException::static_type()
{
    static const zvq::uno::Type type = exceptionType<NoSuchElementException>(
        "com.kelt.varn.container.NoSuchElementException",
        &zvq::uno::Exception::static_type());
    return type;
}
} // namespace com::kelt::varn::container

namespace cppu
{
// Turns an exception held in an any back into a C++ throw of its exact type, so that ordinary
// catch clauses match it. It doesn't return: an any without a throwable exception leads to a
// RuntimeException instead.
void throwException(const zvq::uno::Any& exception)
{
    typelib_TypeDescription* desc = nullptr;
    typelib_typedescriptionreference_getDescription(&desc, exception.pType);
    // An empty any fails on its type class. The raise entry is null for types that ValueOps was
    // not given as exceptions, so it is tested before the call.
    if (exception.getValueTypeClass() != typelib_TypeClass_EXCEPTION || !desc || !desc->pOps->raise)
        throw zvq::uno::RuntimeException(u"no exception to throw in an Any(" + exception.getValueTypeName() + u")");
    desc->pOps->raise(exception.getValue());
    throw zvq::uno::RuntimeException(u"exception could not be thrown"); // raise never returns
}

// The counterpart of throwException. Call it only inside a catch block: with no exception in
// flight the rethrow ends the program through std::terminate.
zvq::uno::Any getCaughtException()
{
    try
    {
        throw;
    }
    catch (const zvq::uno::Exception& caught)
    {
        // Passing the dynamic type makes the any describe the whole derived object. With the
        // static type of caught, a DisposedException would become a plain Exception and lose its
        // type.
        return zvq::uno::Any(&caught, caught.getDynamicType());
    }
    catch (...)
    {
        // An exception from outside the UNO hierarchy, such as std::bad_alloc, gives an empty any,
        // which callers must tell apart from a real one.
        return zvq::uno::Any();
    }
}
} // namespace cppu
