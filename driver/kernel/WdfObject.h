#pragma once
// Framework objects as the driver sees them: opaque handles, object attributes
// (parent, typed context, cleanup and destroy callbacks, execution level), typed
// contexts fetched by type, extra contexts, references and deletion.
//
// Every handle is the address of a model object; WDFOBJECT accepts any of them.

#include "driver/kernel/NtTypes.h"

#define KMODEL_DECLARE_HANDLE(name) \
    struct name##__;                \
    using name = name##__*

KMODEL_DECLARE_HANDLE(WDFDRIVER);
KMODEL_DECLARE_HANDLE(WDFDEVICE);
KMODEL_DECLARE_HANDLE(WDFQUEUE);
KMODEL_DECLARE_HANDLE(WDFREQUEST);
KMODEL_DECLARE_HANDLE(WDFTIMER);
KMODEL_DECLARE_HANDLE(WDFDPC);
KMODEL_DECLARE_HANDLE(WDFWORKITEM);
KMODEL_DECLARE_HANDLE(WDFSPINLOCK);
KMODEL_DECLARE_HANDLE(WDFMEMORY);
KMODEL_DECLARE_HANDLE(WDFKEY);
KMODEL_DECLARE_HANDLE(WDFSTRING);
using WDFOBJECT = void*;
using WDFCONTEXT = void*;

#define WDF_NO_HANDLE nullptr
#define WDF_NO_OBJECT_ATTRIBUTES nullptr
#define WDF_NO_CONTEXT nullptr

// A context type: its name and size, one static record per type.
struct WDF_OBJECT_CONTEXT_TYPE_INFO {
    const char* ContextName;
    size_t ContextSize;
    size_t ContextAlignment;
};
using PCWDF_OBJECT_CONTEXT_TYPE_INFO = const WDF_OBJECT_CONTEXT_TYPE_INFO*;

enum WDF_EXECUTION_LEVEL {
    WdfExecutionLevelInvalid = 0,
    WdfExecutionLevelInheritFromParent,
    WdfExecutionLevelPassive,
    WdfExecutionLevelDispatch,
};

enum WDF_SYNCHRONIZATION_SCOPE {
    WdfSynchronizationScopeInvalid = 0,
    WdfSynchronizationScopeInheritFromParent,
    WdfSynchronizationScopeDevice,
    WdfSynchronizationScopeQueue,
    WdfSynchronizationScopeNone,
};

typedef VOID EVT_WDF_OBJECT_CONTEXT_CLEANUP(WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_CLEANUP* PFN_WDF_OBJECT_CONTEXT_CLEANUP;
typedef VOID EVT_WDF_OBJECT_CONTEXT_DESTROY(WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_DESTROY* PFN_WDF_OBJECT_CONTEXT_DESTROY;

struct WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
    PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
    WDF_EXECUTION_LEVEL ExecutionLevel;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
    WDFOBJECT ParentObject;
    size_t ContextSizeOverride;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
};
using PWDF_OBJECT_ATTRIBUTES = WDF_OBJECT_ATTRIBUTES*;

void WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES Attributes);

// Declares a context type: WDF_DECLARE_CONTEXT_TYPE(T) gives the getter
// WdfObjectGet_T, WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(T, Getter) a getter of that
// name. Both register T under its own name.
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(T, Getter)                                        \
    inline PCWDF_OBJECT_CONTEXT_TYPE_INFO kmodelContextTypeOf(T*) {                        \
        static const WDF_OBJECT_CONTEXT_TYPE_INFO info{#T, sizeof(T), alignof(T)};         \
        return &info;                                                                        \
    }                                                                                        \
    inline T* Getter(WDFOBJECT Handle) {                                                     \
        return static_cast<T*>(WdfObjectGetTypedContextWorker(Handle, kmodelContextTypeOf(static_cast<T*>(nullptr)))); \
    }
#define WDF_DECLARE_CONTEXT_TYPE(T) WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(T, WdfObjectGet_##T)

#define WDF_GET_CONTEXT_TYPE_INFO(T) kmodelContextTypeOf(static_cast<T*>(nullptr))
#define WdfObjectGetTypedContext(Handle, T) \
    static_cast<T*>(WdfObjectGetTypedContextWorker((Handle), WDF_GET_CONTEXT_TYPE_INFO(T)))
#define WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(Attributes, T) \
    ((Attributes)->ContextTypeInfo = WDF_GET_CONTEXT_TYPE_INFO(T))
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(Attributes, T) \
    do {                                                       \
        WDF_OBJECT_ATTRIBUTES_INIT(Attributes);                \
        WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(Attributes, T); \
    } while (0)

// The context of that type on the object, or null when it has none.
PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo);
// Adds one more (zero-filled) context to an existing object; an object holds
// each context type once (STATUS_OBJECT_NAME_EXISTS for a second).
NTSTATUS WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES ContextAttributes, PVOID* Context);

// A plain object; without a parent its parent is the driver.
NTSTATUS WdfObjectCreate(PWDF_OBJECT_ATTRIBUTES Attributes, WDFOBJECT* Object);
// Deletes the object and its children, children first. A request cannot be
// deleted (it is completed).
VOID WdfObjectDelete(WDFOBJECT Object);
VOID WdfObjectReference(WDFOBJECT Handle);
VOID WdfObjectDereference(WDFOBJECT Handle);
#define WdfObjectReferenceWithTag(Handle, Tag) WdfObjectReference(Handle)
#define WdfObjectDereferenceWithTag(Handle, Tag) WdfObjectDereference(Handle)
