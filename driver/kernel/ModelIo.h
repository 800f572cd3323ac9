#pragma once
// The model's queues, requests and memory objects.
//
// Every queue's and request's state is guarded by the framework's ioLock, which
// is never held while a driver callback runs: operations collect the callbacks
// they cause and run or schedule them after unlocking.

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <set>

#include "driver/kernel/IoCall.h"
#include "driver/kernel/ModelDevice.h"
#include "driver/kernel/WdfIo.h"

namespace kmodel {

class Queue;

class Memory : public Object {
public:
    Memory(const WDF_OBJECT_ATTRIBUTES* attributes, void* buffer, size_t size, bool ownsPoolBlock, ULONG tag);
    // A request's input or output buffer, which the caller lends the driver until
    // the driver completes the request (requestCompleted is the request's flag).
    Memory(std::shared_ptr<const std::atomic<bool>> requestCompleted, void* buffer, size_t size);
    ~Memory() override;
    void* const buffer;
    const size_t size;

    // A request's memory is gone for the driver with the request: its buffer
    // belongs to the caller's I/O again, whatever references the driver holds.
    bool completedForDriver() const override { return ofRequest && ofRequest->load(); }

private:
    const bool owns;
    const ULONG tag;
    // Shared, not a pointer to the request: a memory object the driver
    // referenced may outlive it.
    const std::shared_ptr<const std::atomic<bool>> ofRequest;
};

class Request : public Object {
public:
    Request(std::shared_ptr<IoCall::State> call, const WDF_REQUEST_PARAMETERS& params, Device* device);
    ~Request() override;

    const std::shared_ptr<IoCall::State> call;
    const WDF_REQUEST_PARAMETERS params;
    Device* const device;
    WDFFILEOBJECT file = nullptr;  // the handle it was sent through; set before it is presented
    ObjectRef fileRef;             // holds that file object until the request completes

    // Once completed the driver may use the handle only to read its contexts
    // and let go of a reference it took before (ModelObject.h).
    bool completedForDriver() const override { return completed->load(); }
    // Set with owner Completed; shared with the request's memory objects.
    const std::shared_ptr<std::atomic<bool>> completed = std::make_shared<std::atomic<bool>>(false);

    enum class Owner { Framework, Queue, Driver, Completed };
    // All below: ioLock.
    Owner owner = Owner::Framework;
    Queue* queue = nullptr;  // the queue holding it, or (driver-owned) the one that delivered it
    // The framework keeps a queue until the requests it delivered are gone: a
    // driver-owned request holds the one that delivered it.
    ObjectRef queueHold;
    bool cancelled = false;  // the caller asked
    // Handed to a queue's EvtIoCanceledOnQueue: the driver must complete it, in
    // the callback or later, and can never requeue it.
    bool canceledOnQueue = false;
    PFN_WDF_REQUEST_CANCEL cancelRoutine = nullptr;
    bool cancelClaimed = false;  // the cancel routine has been called or is about to be
    ULONG_PTR information = 0;
    Memory* inputMemory = nullptr;
    Memory* outputMemory = nullptr;
};

class Queue : public Object {
public:
    Queue(const WDF_OBJECT_ATTRIBUTES* attributes, Device* device, const WDF_IO_QUEUE_CONFIG& config);
    Device* const device;
    const WDF_IO_QUEUE_CONFIG config;
    // Model choice: the driver is its device's power policy owner, for which a
    // queue is power-managed unless its configuration says otherwise.
    const bool powerManaged;

    // All below: ioLock.
    std::list<Request*> items;
    bool accepting = true;
    bool dispatching = true;
    std::set<Request*> delivered;  // driver-owned requests this queue delivered
    PFN_WDF_IO_QUEUE_STATE ready = nullptr;
    WDFCONTEXT readyContext = nullptr;
    bool notifyRunning = false;
    bool notifyAgain = false;
    struct StateWaiter {
        PFN_WDF_IO_QUEUE_STATE fn;
        WDFCONTEXT context;
        std::set<Request*> outstanding;
    };
    std::list<StateWaiter> waiters;
    int running = 0;  // callbacks of this queue under way
    std::condition_variable idle;
    // Deleted, and its last callback has returned: none is called again, also
    // when a request it delivered comes back afterwards.
    bool gone = false;

    // Hands requests to the driver: started, and not held by a device out of D0.
    bool delivering() const { return dispatching && !(powerManaged && !device->working); }

protected:
    void stopActivity() override;
};

// Presents a new request from above: into the device's default queue (device
// controls) or straight into a queue.
void presentToDevice(Device* device, Request* request);
void presentToQueue(Queue* queue, Request* request);
// Asks for the request's cancellation (the caller's side).
bool cancelRequest(Request* request);

// The request behind a handle of the driver's, checked to be live and not yet
// completed, before anything else the call looks at: whatever else it would
// answer (a buffer the request lacks, a failure of its own), a completed
// request is the fault. A failed check is a model assertion naming the call,
// and null.
Request* uncompletedRequest(WDFREQUEST request, const char* call);

}  // namespace kmodel
