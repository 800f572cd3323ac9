#pragma once
// Timers, DPCs, work items and spin locks.
//
// Where callbacks run: DPCs on the model's DPC threads at dispatch level, DPCs of
// different objects at the same time on different threads, as on several
// processors, so nothing may rely on the order in which two DPC objects run; a
// DPC leaves its queue when it starts, so one queued again while it runs may
// run at once beside itself on another thread, as on a real system (only a DPC
// still queued refuses another enqueue); timers on one timer thread, at the level
// the timer's attributes ask for (dispatch unless passive was asked); work items
// on a pool that grows whenever every worker is busy, so an item that blocks
// never keeps another from starting. None of them ever runs on the thread that
// queued it.
//
// Model choice: "automatic serialization" is taken as given but not enforced
// beyond this: one timer object never runs twice at once. A work item gets no
// more than the framework promises: it is never queued twice, but once its
// callback has started it may be queued and run again while that first run
// still goes on (a callback must take all queued work each time it runs). The
// driver's timers, DPC and work items share state only through spin locks,
// queues and interlocked counters, so serialising them against their parent's
// other callbacks would hide nothing the driver relies on.

#include "driver/kernel/WdfObject.h"

typedef VOID EVT_WDF_TIMER(WDFTIMER Timer);
typedef EVT_WDF_TIMER* PFN_WDF_TIMER;

struct WDF_TIMER_CONFIG {
    ULONG Size;
    PFN_WDF_TIMER EvtTimerFunc;
    ULONG Period;  // milliseconds; only 0 (one-shot) is modelled
    BOOLEAN AutomaticSerialization;
    ULONG TolerableDelay;
};
using PWDF_TIMER_CONFIG = WDF_TIMER_CONFIG*;
void WDF_TIMER_CONFIG_INIT(PWDF_TIMER_CONFIG Config, PFN_WDF_TIMER EvtTimerFunc);

// Relative due times are negative, in 100-nanosecond units.
constexpr LONGLONG WDF_REL_TIMEOUT_IN_MS(ULONGLONG ms) { return -static_cast<LONGLONG>(ms * 10000); }
constexpr LONGLONG WDF_REL_TIMEOUT_IN_US(ULONGLONG us) { return -static_cast<LONGLONG>(us * 10); }

// The attributes must name a parent.
NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFTIMER* Timer);
// TRUE when the timer was queued already (it is then due at the new time).
BOOLEAN WdfTimerStart(WDFTIMER Timer, LONGLONG DueTime);
// TRUE when the timer was queued and is not any more. With Wait, also waits
// for a running callback (never from the callback itself).
BOOLEAN WdfTimerStop(WDFTIMER Timer, BOOLEAN Wait);
WDFOBJECT WdfTimerGetParentObject(WDFTIMER Timer);

typedef VOID EVT_WDF_DPC(WDFDPC Dpc);
typedef EVT_WDF_DPC* PFN_WDF_DPC;

struct WDF_DPC_CONFIG {
    ULONG Size;
    PFN_WDF_DPC EvtDpcFunc;
    BOOLEAN AutomaticSerialization;
};
using PWDF_DPC_CONFIG = WDF_DPC_CONFIG*;
void WDF_DPC_CONFIG_INIT(PWDF_DPC_CONFIG Config, PFN_WDF_DPC EvtDpcFunc);

NTSTATUS WdfDpcCreate(PWDF_DPC_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFDPC* Dpc);
// FALSE when the DPC is queued already (it runs once).
BOOLEAN WdfDpcEnqueue(WDFDPC Dpc);
BOOLEAN WdfDpcCancel(WDFDPC Dpc, BOOLEAN Wait);
WDFOBJECT WdfDpcGetParentObject(WDFDPC Dpc);

typedef VOID EVT_WDF_WORKITEM(WDFWORKITEM WorkItem);
typedef EVT_WDF_WORKITEM* PFN_WDF_WORKITEM;

struct WDF_WORKITEM_CONFIG {
    ULONG Size;
    PFN_WDF_WORKITEM EvtWorkItemFunc;
    BOOLEAN AutomaticSerialization;
};
using PWDF_WORKITEM_CONFIG = WDF_WORKITEM_CONFIG*;
void WDF_WORKITEM_CONFIG_INIT(PWDF_WORKITEM_CONFIG Config, PFN_WDF_WORKITEM EvtWorkItemFunc);

NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFWORKITEM* WorkItem);
// Enqueuing an item that waits to run already does nothing; an item enqueued
// while its callback runs is queued at once and may run beside that callback.
VOID WdfWorkItemEnqueue(WDFWORKITEM WorkItem);
WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM WorkItem);
// Waits until the item neither waits nor runs (from its own callback: until no
// other run of it is under way).
VOID WdfWorkItemFlush(WDFWORKITEM WorkItem);

NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK* SpinLock);
// Raises the thread to dispatch level. Holding two spin locks at once is a
// model assertion: the driver never nests them.
VOID WdfSpinLockAcquire(WDFSPINLOCK SpinLock);
VOID WdfSpinLockRelease(WDFSPINLOCK SpinLock);
