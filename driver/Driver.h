#pragma once
// The virtual host controller's contexts and the functions its units share.
//
// Threads: device controls arrive on the parallel default queue (any worker, at
// passive level, which the queue asks for); the ready notifications and cancel
// callbacks of the other queues at up to dispatch level; the extension's
// callbacks on its own workers (the endpoint abort at dispatch level); timers at
// passive level on the timer thread; the completion DPC at dispatch level; a
// handle's close and the device's removal callback at passive level. They share state only
// through the port locks (one per port record, never two held at once), the
// framework's queues, interlocked counters and the outbound message list.
//
// One gate for what the stack asks. Every message the driver sends the manager
// because the stack above asked something of a device (a transfer of any kind,
// a device reset, a stream opening, an endpoint's abort or reset, the abort that
// follows a cancelled transfer) goes out through PostGatedMsg and nothing else.
// Its sender reads the device's port once (PortDeviceForPost: the address, the
// port's Generation and the manager session, in one step under the port's lock)
// and decides on that reading; the gate then queues the message only if, in
// the step that queues it (under SessionLock, and with the request's claim when
// the request waits for the hub), the session is still the one noted and open
// and the port's Generation is still the one read. Otherwise the message is
// dropped and the request fails as its device is gone (STATUS_NO_SUCH_DEVICE),
// completed once by whoever takes it out of the pending queue. Between the
// reading and the post the device may be unbound and bound again under the
// same address, or the next manager may log in and bind its own device there:
// a message decided on the old reading would reach the new plug or the new
// manager. The locks make that check one step without ever holding two spin
// locks: binds, unbinds and unplugs change Generation under the port's lock,
// and the gate reads it (interlocked) under the session lock, through which the
// bind's own port assignment is posted after the change. A request that waits
// for the hub reads only locals and its referenced context once it is in the
// pending queue: whoever takes it out may complete it at once. PostMsg is for
// the driver's own messages (answers to the manager's), never for these.
//
// Who plugs. A port is plugged and unplugged only for the manager that holds
// the session: a bind or an unbind is taken only from the handle (file object)
// whose login began the session, while that session is open or closing (its
// logout reply not delivered yet; SenderHoldsSession), and refused
// (STATUS_ACCESS_DENIED, one line) from any other sender: a client that never
// logged in, a manager whose session a later login, its handle's close or the
// delivery of its logout reply ended, and any sender while a login has
// unplugged every port and its answer has not opened its session yet. The
// check and the claim (or release) of the port are one step behind BindGate,
// behind which every session end happens too (endSession, ProcessHubLogout): an
// end comes either before the check, which then refuses, or after the plug,
// which the end then takes away. So no plug outlives the session it was made
// in, and the stack's requests of a plug reach only the manager that bound it.
// The bind's port assignment passes the post gate with the bind's session and
// the port's new Generation, so it never reaches a later session either. The
// same holder alone sets the port list (checked behind BindGate with the
// table's replacement) and answers the driver's requests: the hub's
// acknowledgements (classes 1 to 6, checked once as the channel dispatches
// them, see ProcessUserspaceTxMsg) are refused the same way from anyone else,
// and an unknown message fails the waiting request its id names only when the
// holder sent it. So does a logout: only the holder's closes the session and
// gets a reply (HandleHubLogout); anyone else's is refused the same way and
// touches nothing of the session. Login and the debug level stay open to every
// sender. Every logout the holder wrote is answered to its handle, also when a
// login (another client's, or its own handle's again) ends the session before
// the reply is delivered: the reply then waits for that handle's next read
// (FILE_CONTEXT::OwedLogoutReplies), out of the ordered list, so a handle that
// does not read holds up no other. A holder whose session a login through
// another handle ends without its logout is told at its read
// (FILE_CONTEXT::Taken), after every reply to its logouts.
//
// What a session's end takes. Each plug notes the session its bind was taken
// in (PORT_RECORD::Session) and each request that waits for the hub the session
// its message was decided in (REQUEST_CONTEXT::Gate); the end of a session
// unplugs the ports and fails the requests of that session and of earlier
// ones, and nothing of a later one. The thread that ends a session lets the
// gate go before it unplugs and fails (those steps complete requests and tell
// the stack), so the next manager may log in, bind and be sent a transfer
// meanwhile: a slow end must not take the next manager's device off its port
// or fail its transfer.

#include "driver/Messages.h"
#include "driver/kernel/DriverLog.h"
#include "driver/kernel/Ucx.h"
#include "driver/kernel/Wdf.h"

constexpr ULONG MAX_ASSIGNED_PORTS = 127;
constexpr ULONG MAX_ROOT_HUB_PORTS = 255;
constexpr UCHAR DEFAULT_PORT_COUNT = 127;

struct ASSIGNED_PORT {
    USHORT VirtualPort;  // 0 ends the table
    ULONG HubAddress;
    UNICODE_STRING HubName;
};

// A port's status as the hub class answers GetPortStatus: wPortStatus,
// wPortChange, then 4 bytes (the USB 3 extended status, 0 for both forms here).
struct PORT_STATUS_BLOCK {
    USHORT wPortStatus;
    USHORT wPortChange;
    ULONG dwExtPortStatus;
};
static_assert(sizeof(PORT_STATUS_BLOCK) == 8);

// USB 2 port status and change bits.
constexpr USHORT USB2_PORT_CONNECTION = 0x0001;
constexpr USHORT USB2_PORT_ENABLE = 0x0002;
constexpr USHORT USB2_PORT_RESET = 0x0010;
constexpr USHORT USB2_PORT_POWER = 0x0100;
constexpr USHORT USB2_PORT_LOW_SPEED = 0x0200;
constexpr USHORT USB2_PORT_HIGH_SPEED = 0x0400;
constexpr USHORT USB2_C_PORT_CONNECTION = 0x0001;
constexpr USHORT USB2_C_PORT_ENABLE = 0x0002;
constexpr USHORT USB2_C_PORT_RESET = 0x0010;
// USB 3 port status and change bits.
constexpr USHORT USB3_PORT_CONNECTION = 0x0001;
constexpr USHORT USB3_PORT_ENABLE = 0x0002;
constexpr USHORT USB3_PORT_RESET = 0x0010;
constexpr USHORT USB3_PORT_LINK_STATE_MASK = 0x01E0;
constexpr USHORT USB3_PORT_LINK_STATE_RX_DETECT = 0x00A0;
constexpr USHORT USB3_PORT_POWER = 0x0200;
constexpr USHORT USB3_C_PORT_CONNECTION = 0x0001;
constexpr USHORT USB3_C_PORT_RESET = 0x0010;
constexpr USHORT USB3_C_BH_PORT_RESET = 0x0020;
constexpr USHORT USB3_C_PORT_LINK_STATE = 0x0040;

constexpr UCHAR USB_SPEED_LOW = 0;
constexpr UCHAR USB_SPEED_FULL = 1;
constexpr UCHAR USB_SPEED_HIGH = 2;
constexpr UCHAR USB_SPEED_SUPER = 3;

// One root-hub port. Every field but PortNumber, the timers and the lock is
// read and written only under Lock (RunPortOperation, ForEachPortUntil).
struct PORT_RECORD {
    USHORT PortNumber;  // 1-based
    ULONG DeviceAddress;  // the bound device's local address; 0 after unbind
    UCHAR Speed;          // USB_SPEED_*
    // Counts every change of the port's device, each plug and each unplug
    // (ConnectPortOperation, DisconnectPortOperation): a USB device and its
    // endpoints know the plug they came from, so what they send after their
    // device left never names the next device on the port. Changed under Lock
    // with interlocked steps; read only through PortGeneration, since the post
    // gate reads it without Lock.
    LONG volatile Generation;
    // The manager session whose bind plugged the device in (meaningful while
    // DeviceAddress is not 0): the end of that session, or of a later one,
    // unplugs it; the slow end of an earlier one leaves it alone.
    LONG Session;
    PORT_STATUS_BLOCK Usb2Status;
    PORT_STATUS_BLOCK Usb3Status;
    WDFTIMER ResetTimer;
    WDFTIMER WarmResetTimer;
    WDFTIMER LinkStateTimer;
    WDFSPINLOCK Lock;
};
// The port's Generation, read in one interlocked step: the post gate reads it
// without the port's lock, so every read is interlocked, under the lock or not.
inline ULONG PortGeneration(PORT_RECORD* port) {
    return static_cast<ULONG>(InterlockedCompareExchange(&port->Generation, 0, 0));
}
// Connected: the connection bit of either status word.
inline bool PortIsConnected(const PORT_RECORD* port) {
    return ((port->Usb2Status.wPortStatus | port->Usb3Status.wPortStatus) & USB2_PORT_CONNECTION) != 0;
}

// Whether Session began no later than Ended (sessions are numbered in
// order; compared by their distance, so the counter may wrap).
inline bool SessionNoLaterThan(LONG Session, LONG Ended) {
    return static_cast<LONG>(static_cast<ULONG>(Session) - static_cast<ULONG>(Ended)) <= 0;
}

// What a message of the stack's request was decided on, for the post gate
// (PostGatedMsg): the manager session and the port's Generation as its sender
// read them with the device's address (PortDeviceForPost).
struct POST_GATE {
    LONG Session;
    USHORT PortNumber;     // 1-based; 0: no port was read, and the gate admits nothing
    ULONG PortGeneration;  // the plug the request belongs to
};

// A posted driver message on its way to the manager.
struct OUTBOUND_MSG {
    OUTBOUND_MSG* Next;
    LONG Session;  // the manager session it was posted in
    // A logout reply: the handle that wrote the logout, referenced until the
    // node is freed (null for a sender without a handle, and for every other
    // message). The reply goes to that handle also when a login has ended its
    // session before the delivery (FILE_CONTEXT::OwedLogoutReplies).
    WDFFILEOBJECT Writer;
    DRIVER_MSG Msg;
};

// What the driver keeps of each handle on its device (the file object's
// context). Every field is read and written under the controller's
// SessionLock; LogoutRepliesDue, OwedLogoutReplies and Taken are also read
// without it (interlocked) by a read that looks whether it has anything to
// take.
//
// A handle learns of its session's end by a later login. A manager whose
// session another client's login took (the driver's login rule: the latest
// login wins, its ports unplugged) would otherwise go on as if it held it: the
// driver refuses its binds and unbinds, yet the hub binds it devices and it
// answers its user's uses as done. So the read it keeps parked (or its next
// one) completes with STATUS_ACCESS_DENIED, once: the same status as the
// writes it can no longer make, and not the status of a driver that goes away,
// after which a manager opens and logs in again. A manager that logged out
// first has not lost anything to the login and is not told.
struct FILE_CONTEXT {
    // Its login began the session open now (or the one its answer is to open)
    // and it has written no logout in it since.
    LONG HoldsLogin;
    // A login through another handle (or without one) ended the session while
    // this handle held it; cleared when its read is told, or by its own login.
    // It is told only once no logout reply is due to it: a reader that stops
    // at this word has had every reply to its logouts by then.
    LONG Taken;
    // Replies to logouts the driver took from this handle that have not been
    // completed into a read of it yet: in the ordered list, owed, or being
    // served. Counted from the post of the reply, so that a login taking the
    // session while the reply is still in the list cannot tell Taken first.
    // Left as it is once the handle closes: nothing is delivered to it then.
    LONG LogoutRepliesDue;
    // Those of them that reached no read of it before a login ended their
    // session: each goes to its next read, in the order the logouts came,
    // before anything else is delivered to it.
    LONG OwedLogoutReplies;
    // A read of it is being completed with what it is owed: the delivery takes
    // none of its reads meanwhile, so no later message is completed before
    // the reply, and a second read that looks then leaves the serving to the
    // one under way, which looks again once it is done.
    LONG Serving;
    // Its close has begun: nothing is delivered to it any more.
    LONG Closed;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FILE_CONTEXT, FileGetContext)

struct WDF_CONTROLLER_CONTEXT {
    ULONG HubStatus;
    KEVENT RxAvailable;  // one signal per parked read request
    UCHAR Usb2Ports;
    UCHAR Usb3Ports;
    ASSIGNED_PORT AssignedPorts[MAX_ASSIGNED_PORTS];  // behind BindGate
    PORT_RECORD Ports[MAX_ROOT_HUB_PORTS];
    // Exists while the manager is logged in. Swapped with interlocked exchanges:
    // logins run on the default queue, a logout on the delivery work item.
    PVOID volatile LoginObject;
    WDFQUEUE PendingQueue;  // requests waiting for the hub's answer
    UCXROOTHUB RootHub;
    WDFQUEUE RxQueue;  // the manager's parked read requests
    LONG RequestIdCounter;
    // Counts the transfer messages posted, under SessionLock with each post
    // (interlocked): an abort notes it before its own message, so it can tell the
    // transfers its message went after from those posted beside it.
    LONG volatile TransferPosts;
    // Requests whose completion status is known, completed one at a time by
    // CompletionDpc in the order they came (DispatchRequestCompletion). They
    // are the driver's, in no framework queue: a cancel cannot take one out of
    // its turn, nor turn an answer the hub gave into a cancellation. Posters
    // push onto CompletionPosted (newest first, interlocked, linked through
    // REQUEST_CONTEXT::NextCompletion) and queue the DPC; the run that holds
    // CompletionActive moves them, oldest first, behind
    // CompletionHead..CompletionTail, which nothing else touches while the DPC
    // lives, and completes the first.
    WDFDPC CompletionDpc;
    PVOID volatile CompletionPosted;
    LONG volatile CompletionActive;
    WDFREQUEST CompletionHead;
    WDFREQUEST CompletionTail;

    // Messages reach the manager in the order they were posted. Posters push
    // onto OutboundPosted (newest first, interlocked) and queue the delivery
    // work item. The framework may run that item again while an earlier run
    // still waits for a read, so only the run that holds DeliveryActive moves
    // them, oldest first, to DeliveryHead..DeliveryTail and delivers; the list
    // is touched by nothing else while the device lives.
    PVOID volatile OutboundPosted;
    LONG volatile DeliveryActive;
    // Counts manager sessions: a login ends the one before and begins a closed
    // one, which its answer opens as the next (so nothing posted before the
    // answer reaches the manager before it); a close ends one too. A message
    // reaches only the session it was posted in, and only while that session is
    // open: one left over from an ended session, or posted while no manager is
    // logged in (before the first login too), is dropped instead of waiting for
    // ever or reaching the next manager. SessionFile is the handle whose login
    // began the session (null when none or when the caller has no file object);
    // its reads alone take the session's messages. SessionOpen is set from a
    // login (also one whose login object could not be made: its answer must
    // reach it) until the session ends; it is closing from the post of the
    // logout reply on: what was posted before still goes and nothing more is
    // posted, while the manager's handle still holds the session (its answers,
    // binds, unbinds, port lists and logouts are taken) until it has the reply.
    // The delivery of that reply ends the session (ProcessHubLogout). The reply
    // to a second logout written meanwhile follows the first and still goes
    // once the session has ended so, until the counter moves on. Removing is
    // set once the device is going: a delivery that waits for a read gives up,
    // and so does every later one. All four change under SessionLock, under
    // which a delivery also checks its session and takes a read in one step,
    // and a post checks that its session is open and takes it as the message's
    // in one step. The counter is also read without the lock (interlocked), by
    // a transfer that notes its session with its port check.
    LONG volatile SessionCounter;
    PVOID volatile SessionFile;
    LONG volatile SessionOpen;  // SESSION_*; under SessionLock (interlocked too, as the counter)
    LONG Removing;     // under SessionLock
    // The ends of sessions whose release (their ports unplugged, their waiting
    // requests failed) is under way; under SessionLock. None begins once
    // Removing is set, and the device's removal waits for these (ReleasesDone,
    // set by the last of them once Removing is) before the objects they use go:
    // the delivery work item, which ends a session once its logout reply is
    // delivered, is deleted only after the queues, the DPC and the port locks.
    LONG ReleasesRunning;
    KEVENT ReleasesDone;
    WDFSPINLOCK SessionLock;
    OUTBOUND_MSG* DeliveryHead;
    OUTBOUND_MSG* DeliveryTail;
    WDFWORKITEM DeliveryWorkItem;
    UCXCONTROLLER Controller;
    // Held (signalled = free) while a bind checks its sender and that its
    // device is not plugged and claims a port, so two binds of one device take
    // one port; while an unbind checks its sender and releases its port; while
    // a session ends or begins (SessionCounter, SessionFile and SessionOpen
    // change in switchSession, and a delivered logout reply closes its session
    // in ProcessHubLogout), so a bind or unbind checked in one session never
    // plugs or unplugs after that session's end; and while a port list replaces
    // AssignedPorts, which is read and written only behind it. An event rather
    // than a spin lock: the port locks are taken inside it, and the
    // assigned-port names are compared at passive level.
    KEVENT BindGate;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(WDF_CONTROLLER_CONTEXT, ControllerGetContext)
// WDF_CONTROLLER_CONTEXT::SessionOpen.
constexpr LONG SESSION_CLOSED = 0;
constexpr LONG SESSION_OPEN = 1;
constexpr LONG SESSION_CLOSING = 2;

struct UCX_CONTEXT {
    WDFDEVICE Device;
};
WDF_DECLARE_CONTEXT_TYPE(UCX_CONTEXT)

struct UCX_DEVICE_CONTEXT {
    USHORT PortNumber;  // the root-hub port: the first element of the device's port path
    WDFDEVICE Device;
    ULONG PortGeneration;  // the port's Generation when the device was added
};
WDF_DECLARE_CONTEXT_TYPE(UCX_DEVICE_CONTEXT)

struct UCX_ENDPOINT_CONTEXT {
    UCHAR IsDefault;  // 1 for the default endpoint
    WDFQUEUE Queue;
    ULONG StreamCount;
    USHORT StreamInfoSize;
    WDFMEMORY StreamInfo;  // copy of the stream array of the URB that opened the streams
    // One word, changed only by compare-exchange (TrackEndpointTransfer,
    // ReleaseEndpointTransfer, the abort's and the purge's hold): the count of
    // the endpoint's transfers that left its queues and are not completed yet
    // (an abort or a purge under way holds one more each), and whether an abort
    // or a purge waits for it to reach none. The release that takes the count
    // to none takes the flags in the same step, so it ends only the calls whose
    // holds it counted down, never one that began after it.
    LONG volatile TransferState;
    // ControllerContext's TransferPosts as the abort under way read it before
    // its MSG_ABORT_PIPE was posted (interlocked).
    LONG volatile AbortPostsBefore;
    // 1 when that MSG_ABORT_PIPE is on its way to the manager, so that it covers
    // the transfers posted before it; 0 when it could not be made or queued
    // (interlocked).
    LONG volatile AbortMessageSent;
};
constexpr LONG ENDPOINT_TRANSFER_COUNT_MASK = 0x0FFFFFFF;
constexpr LONG ENDPOINT_ABORT_PENDING = 0x10000000;
constexpr LONG ENDPOINT_PURGE_PENDING = 0x20000000;
WDF_DECLARE_CONTEXT_TYPE(UCX_ENDPOINT_CONTEXT)

struct ENDPOINT_QUEUE_CONTEXT {
    USHORT PortNumber;
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
    ULONG PortGeneration;  // the device's (UCX_DEVICE_CONTEXT)
    UCXENDPOINT Endpoint;  // the endpoint whose transfers the queue takes
};
WDF_DECLARE_CONTEXT_TYPE(ENDPOINT_QUEUE_CONTEXT)

struct STREAM_QUEUE_CONTEXT {
    ULONG StreamId;
    UCXENDPOINT Endpoint;
};
WDF_DECLARE_CONTEXT_TYPE(STREAM_QUEUE_CONTEXT)

constexpr ULONG TAG_STREAM_INFO = POOL_TAG("kq27");

struct TIMER_CONTEXT {
    USHORT PortNumber;
};
WDF_DECLARE_CONTEXT_TYPE(TIMER_CONTEXT)

struct REQUEST_CONTEXT {
    ULONG RequestId;
    ULONG DeviceAddress;
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
    NTSTATUS CompletionStatus;
    // The class of the hub's acknowledgement that answers it (HANDLER_*), set
    // by its sender before it enters the pending queue; 0 (none) otherwise. An
    // acknowledgement judges the request it found by this alone: until it has
    // taken the request, the request may be completed and its caller's URB gone.
    UCHAR AnsweredBy;
    // The endpoint whose transfer this is, while it counts among the endpoint's
    // transfers (TrackEndpointTransfer); null for every other request.
    UCXENDPOINT Endpoint;
    // How far the request's own message got (TRANSFER_*), for every request
    // that waits for the hub (transfers, device resets, stream openings): its
    // sender claims the post in the same step as the gate queues the message
    // (PostGatedMsg), and whoever gives the request up claims that first
    // (GiveUpTransfer). So no message goes out once its request is completed,
    // and the hub is told to abort only a transfer it may hold.
    LONG volatile Sent;
    // What its message was decided on, set before it enters the pending queue;
    // the session is the one its message was posted in once TRANSFER_POSTED.
    // The abort of a cancelled one passes the same gate.
    POST_GATE Gate;
    LONG PostNumber;  // TransferPosts as its post made it, once TRANSFER_POSTED
    WDFREQUEST NextCompletion;  // the next on its way to the completion DPC (WDF_CONTROLLER_CONTEXT)
};
// REQUEST_CONTEXT::Sent. 0 for a request whose message was never claimed (none
// the driver parks itself): taken as posted.
constexpr LONG TRANSFER_NOT_TRACKED = 0;
constexpr LONG TRANSFER_SENDING = 1;  // in the pending queue, its message not posted yet
constexpr LONG TRANSFER_POSTED = 2;   // its message is on its way, in Gate.Session
constexpr LONG TRANSFER_GIVEN_UP = 3; // completed or being completed: its message never goes
WDF_DECLARE_CONTEXT_TYPE(REQUEST_CONTEXT)

struct WORKITEM_CONTEXT {
    WDFDEVICE Device;
};
WDF_DECLARE_CONTEXT_TYPE(WORKITEM_CONTEXT)

// Control codes of the manager channel.
constexpr ULONG IOCTL_HCD_USERSPACE_TX = 0x2A0002;
constexpr ULONG IOCTL_HCD_USERSPACE_RX = 0x2A0006;
constexpr ULONG IOCTL_USB_GET_TRANSPORT_CHARACTERISTICS = 0x220464;
constexpr ULONG IOCTL_USB_REGISTER_FOR_TRANSPORT_CHARACTERISTICS_CHANGE = 0x220468;
constexpr ULONG IOCTL_USB_UNREGISTER_FOR_TRANSPORT_CHARACTERISTICS_CHANGE = 0x220470;

// ---- set-up (Driver.cpp)
extern "C" DRIVER_INITIALIZE DriverEntry;
EVT_WDF_DRIVER_DEVICE_ADD EvtDeviceAdd;
EVT_UCX_CONTROLLER_QUERY_USB_CAPABILITY EvtControllerQueryUsbCapability;
EVT_UCX_CONTROLLER_GET_CURRENT_FRAMENUMBER EvtControllerGetCurrentFrameNumber;
EVT_UCX_CONTROLLER_USBDEVICE_ADD EvtControllerUsbDeviceAdd;
EVT_UCX_CONTROLLER_RESET EvtControllerReset;
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtControllerContextCleanup;
// Cleanup of the RX queue: the device is going and no read will come again.
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtRxQueueCleanup;
// The close of a handle on the device (EndSessionOfHandle).
EVT_WDF_FILE_CLOSE EvtFileClose;
// The device is being removed: a delivery waiting for a read gives up.
EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP EvtDeviceSelfManagedIoCleanup;
// The USB frame number (0..2047, one per millisecond) from the interrupt time.
ULONG GetFrameClock();

// ---- manager channel (Channel.cpp)
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
VOID HandleUserspaceTx(WDFDEVICE Device, WDFREQUEST Request);
VOID HandleUserspaceRx(WDFDEVICE Device, WDFREQUEST Request);
VOID ProcessUserspaceTxMsg(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size);
// The driver's own messages to the manager (answers to its messages), to the
// session open now. Nothing the stack asked of a device goes this way: that
// takes PostGatedMsg. Takes the message on success; on failure the caller keeps
// (and frees) it. STATUS_NO_SUCH_DEVICE while no manager is logged in.
NTSTATUS PostMsg(DRIVER_MSG* Message, WDFDEVICE Device);
// The same, only while Session is the open one: an answer that concerns no port
// must not reach a manager that logged in after the message it answers.
NTSTATUS PostSessionMsg(DRIVER_MSG* Message, WDFDEVICE Device, LONG Session);
// The post gate (the rule is at the top of this file): the only way for a
// message of the stack's request. Queued only while Gate's session is the open
// one and its port's Generation is Gate's, else STATUS_NO_SUCH_DEVICE. Claim,
// for a request that waits for the hub in the pending queue, is its context:
// the message goes only while it is TRANSFER_SENDING, which becomes
// TRANSFER_POSTED in the same step; STATUS_CANCELLED when it was given up
// meanwhile (whoever gave it up completes it). On failure the caller keeps (and
// frees) the message, and a request still in the pending queue is completed by
// whoever takes it out.
NTSTATUS PostGatedMsg(DRIVER_MSG* Message, WDFDEVICE Device, const POST_GATE* Gate, REQUEST_CONTEXT* Claim);
// Marks a request given up (it is being completed without the hub's answer, or
// with it) and returns what it was: TRANSFER_POSTED or TRANSFER_NOT_TRACKED when
// the hub may hold it.
LONG GiveUpTransfer(REQUEST_CONTEXT* Context);
// The manager session now (interlocked read).
LONG ManagerSession(WDF_CONTROLLER_CONTEXT* Context);
// Whether Sender (the file object of a write, null for none) is the handle
// whose login began the session and that session is open or closing (its
// logout reply not delivered yet); Session is set to it. A bind, an unbind or
// a port list calls it behind BindGate, so that no session end comes between
// this check and what it does to a port or the port list on its strength; an
// acknowledgement needs no such step (ProcessUserspaceTxMsg).
BOOLEAN SenderHoldsSession(WDFDEVICE Device, WDFFILEOBJECT Sender, LONG* Session);
EVT_WDF_WORKITEM EvtWorkItemDispatchMsg;
// Writer: the handle that wrote the logout a reply answers (OUTBOUND_MSG::Writer).
VOID DispatchMsgToUserspace(WDFDEVICE Device, DRIVER_MSG* Message, LONG Session, WDFFILEOBJECT Writer = nullptr);
VOID HandleHubLogin(WDFDEVICE Device, WDFREQUEST Request);
// Manager: the handle the login came through (its file object), null for none.
// Session: set to the session the login began; it stays closed until the
// login's answer opens it (HandleHubLogin).
NTSTATUS ProcessHubLogin(WDFDEVICE Device, WDFFILEOBJECT Manager = nullptr, LONG* Session = nullptr);
// The holder's logout (SenderHoldsSession): its reply is posted and the
// session is closing until the reply is delivered. Anyone else's: completed
// with STATUS_ACCESS_DENIED and one line, nothing posted or ended.
VOID HandleHubLogout(WDFDEVICE Device, WDFREQUEST Request);
// Ends the login and, with it, the session: its plugs go and its waiting
// requests fail, as at the close of its handle. Session: the session whose
// logout reply was delivered (a later login is left alone, and so is a
// session an earlier reply's delivery ended already); null for the current
// one.
VOID ProcessHubLogout(WDFDEVICE Device, const LONG* Session = nullptr);
VOID HandleSetDebugLevel(WDFDEVICE Device, WDFREQUEST Request);
VOID HandleUnknownMessage(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size);
WDFREQUEST GetRequestInQueue(WDFQUEUE Queue, ULONG RequestId);
// Like GetRequestInQueue, taking only a request that an acknowledgement of
// that class answers (REQUEST_CONTEXT::AnsweredBy).
WDFREQUEST GetRequestInQueueOfKind(WDFQUEUE Queue, ULONG RequestId, ULONG64 AnsweredBy);
WDFREQUEST takeRequestForAddress(WDFQUEUE Queue, ULONG Address);
// The first request of the endpoint's transfers in the queue, taken out; null
// when none is left.
WDFREQUEST takeRequestOfEndpoint(WDFQUEUE Queue, UCXENDPOINT Endpoint);
VOID FailPendingForAddress(WDFDEVICE Device, ULONG Address);
// Every pending request whose message was decided in Session or an earlier
// session, failed with STATUS_NO_SUCH_DEVICE; those of later sessions stay.
VOID FailSessionPending(WDFDEVICE Device, LONG Session);
// The manager is gone (its handle closed): no session, every port its
// session plugged unplugged, every request waiting in it failed.
VOID EndManagerSession(WDFDEVICE Device);
// A handle on the device was closed: when it is the one whose login began the
// session, the session ends (EndManagerSession); any other handle's close
// leaves the manager's session as it is.
VOID EndSessionOfHandle(WDFDEVICE Device, WDFFILEOBJECT File);

// ---- completion path (Completion.cpp)
// Stores the status a request completes with and hands the request to the
// completion DPC, behind every request handed over before it. Never requeues
// it, so a queue's cancel callback may hand over the request it was given.
VOID DispatchRequestCompletion(WDFDEVICE Device, WDFREQUEST Request, NTSTATUS Status);
// Completes a request; a transfer of an endpoint then no longer counts among
// the endpoint's transfers, and the last of them ends an abort that waits.
VOID CompleteRequest(WDFREQUEST Request, NTSTATUS Status);
// A transfer that leaves its endpoint's queue counts among the endpoint's
// transfers until CompleteRequest completes it (the endpoint is referenced
// meanwhile). Endpoint null: not a transfer of an endpoint, nothing counted.
VOID TrackEndpointTransfer(REQUEST_CONTEXT* Context, UCXENDPOINT Endpoint);
// An abort or a purge (Pending: ENDPOINT_ABORT_PENDING or ENDPOINT_PURGE_PENDING)
// holds one count of the endpoint's transfers until its queue is empty, and
// waits for the count to reach none.
VOID HoldEndpointTransfers(UCXENDPOINT Endpoint, LONG Pending);
// One transfer (or an abort's or a purge's own hold) less; the last ends the
// abort and the purge that wait.
VOID ReleaseEndpointTransfer(UCXENDPOINT Endpoint);
EVT_WDF_DPC EvtDpcCompleteRequest;
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtDpcCleanup;
EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE pendingEvtIoCanceledOnQueue;

// ---- root hub and ports (RootHub.cpp)
// A port operation runs with the port's lock held; data is the operation's own.
typedef VOID PORT_OPERATION(WDF_CONTROLLER_CONTEXT* Context, PORT_RECORD* Port, PVOID Data);
typedef PORT_OPERATION* PFN_PORT_OPERATION;
typedef BOOLEAN PORT_MATCH(WDF_CONTROLLER_CONTEXT* Context, PORT_RECORD* Port, PVOID Data);
typedef PORT_MATCH* PFN_PORT_MATCH;
// Runs operation on port record PortIndex (port number - 1) under its lock.
VOID RunPortOperation(WDFDEVICE Device, ULONG PortIndex, PFN_PORT_OPERATION Operation, PVOID Data);
// For the ports in increasing number, under each one's lock: the first that
// matches gets apply (still under its lock); TRUE when one matched.
BOOLEAN ForEachPortUntil(WDFDEVICE Device, PFN_PORT_MATCH Match, PFN_PORT_OPERATION Apply, PVOID MatchData,
                         PVOID ApplyData);
PORT_OPERATION ConnectPortOperation;     // data: const PORT_PLUG*
PORT_OPERATION DisconnectPortOperation;
PORT_OPERATION ClearPortEnableOperation;
PORT_OPERATION ClearPortConnectionChangeOperation;
PORT_OPERATION ClearPortEnableChangeOperation;
PORT_OPERATION ClearPortResetChangeOperation;
PORT_OPERATION ClearPortLinkStateChangeOperation;
PORT_OPERATION ClearBHPortResetChangeOperation;
PORT_OPERATION SetPortPowerOnOperation;
PORT_OPERATION ResetPortOperation;
PORT_OPERATION ResetBHPortOperation;
PORT_OPERATION SetPortLinkStatePortOperation;
PORT_OPERATION SetU1TimeoutOperation;
PORT_OPERATION FinishResetPortOperation;
PORT_OPERATION FinishResetBHPortOperation;
PORT_OPERATION FinishLinkStateOperation;
PORT_OPERATION FlagReconnectPortOperation;
PORT_OPERATION GetHubPortStatusOperation;  // data: PORT_STATUS_REQUEST*
PORT_OPERATION MarkPortChangeOperation;    // data: PORT_CHANGE_BITMAP*
PORT_OPERATION ReadPortAssignmentOperation;  // data: PORT_ASSIGNMENT*
PORT_MATCH MatchPortAddress;               // data: const ULONG* address
PORT_MATCH MatchUnconnectedPort;           // data: const BIND_MATCH*
PORT_MATCH MatchUnconnectedMappedPort;     // data: BIND_MATCH* (it notes the entry it took)
PORT_MATCH MatchUnconnectedUnmappedPort;   // data: const BIND_MATCH*
// What ConnectPortOperation plugs in: the bound device and the session whose
// holder bound it.
struct PORT_PLUG {
    const DEVICE_BIND_FIELDS* Bind;
    LONG Session;
};
// What the bind matchers compare: the bind message and the table entries that
// name its device.
struct BIND_MATCH {
    const DEVICE_BIND_FIELDS* Bind;
    // The assigned-port entries that name this device (hub address and name),
    // found at passive level before any port lock is taken: the names live in
    // pageable memory and are compared by passive-level calls.
    BOOLEAN NamesDevice[MAX_ASSIGNED_PORTS];
    ULONG MatchedEntry;  // set by MatchUnconnectedMappedPort
};
// A port-status request as GetHubPortStatusOperation answers it.
struct PORT_STATUS_REQUEST {
    URB* Urb;
    PVOID Buffer;  // the URB's transfer buffer, reached before the lock is taken
    NTSTATUS Result;
};
struct PORT_CHANGE_BITMAP {
    PUCHAR Bytes;
    ULONG Length;
};
struct PORT_ASSIGNMENT {
    ULONG PortNumber;
    ULONG Address;
    ULONG Generation;  // the port's plug
    BOOLEAN Found;
};
// The bind's port assignment, through the post gate: only to Session (the one
// the bind was taken in) and only while the port holds the plug read here.
VOID SendPortAssignment(WDFDEVICE Device, const DEVICE_BIND_FIELDS* Bind, LONG Session);
// The answer to a bind that no free port of its speed could take: its assignment
// with port 0, which names no port, to Session only. Without it the manager could
// not tell a device placed nowhere from one whose assignment is still on its way.
VOID SendNoPortAssignment(WDFDEVICE Device, const DEVICE_BIND_FIELDS* Bind, LONG Session);
VOID ProcessAssignedVirtualPortList(WDFDEVICE Device, WDFSTRING String);
// The transfer buffer of a control, bulk/interrupt or isochronous URB: its
// virtual buffer, else the system mapping of its MDL; null when unreachable.
PVOID UrbTransferBuffer(URB* Urb);
// The port's device address and Generation, read under its lock; 0 and 0 for
// a port number out of range.
ULONG PortDeviceAddressAndGeneration(WDFDEVICE Device, USHORT PortNumber, ULONG* Generation);
// The reading a message of the stack's request is decided on: the address of
// the device on port PortNumber while the port still holds the plug Generation
// (0 once it does not, or for a port number out of range), whether the port
// reads connected, and Gate for the post gate (the manager session, noted in
// the same step under the port's lock, the port and Generation).
ULONG PortDeviceForPost(WDFDEVICE Device, USHORT PortNumber, ULONG Generation, POST_GATE* Gate,
                        BOOLEAN* Connected = nullptr);
EVT_UCX_ROOTHUB_REQUEST EvtRootHubClearHubFeature;
EVT_UCX_ROOTHUB_REQUEST EvtRootHubClearPortFeature;
EVT_UCX_ROOTHUB_REQUEST EvtRootHubGetHubStatus;
EVT_UCX_ROOTHUB_REQUEST EvtRootHubGetPortStatus;
EVT_UCX_ROOTHUB_REQUEST EvtRootHubSetHubFeature;
EVT_UCX_ROOTHUB_REQUEST EvtRootHubSetPortFeature;
EVT_UCX_ROOTHUB_REQUEST EvtRootHubGetPortErrorCount;
EVT_UCX_ROOTHUB_REQUEST EvtRootHubInterruptTx;
EVT_UCX_ROOTHUB_REQUEST EvtUcxRootHubGetInfo;
EVT_UCX_ROOTHUB_REQUEST EvtUcxRootHubGet20PortInfo;
EVT_UCX_ROOTHUB_REQUEST EvtUcxRootHubGet30PortInfo;
EVT_WDF_TIMER EvtPortTimerFinishReset;
EVT_WDF_TIMER EvtPortTimerFinishBHReset;
EVT_WDF_TIMER EvtPortTimerFinishLinkState;
// Unplugs every occupied port plugged in Session or an earlier session (that
// session ended); a plug of a later session stays.
VOID UnplugSessionPorts(WDFDEVICE Device, LONG Session);
// Channel messages that belong to the root hub's port table.
VOID HandleDeviceBind(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size);
VOID HandleDeviceUnbind(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size);
VOID HandleSetAssignedVirtualPortList(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size);

// ---- transfers (Transfers.cpp)
// Ready notification of every endpoint queue (context: unused).
EVT_WDF_IO_QUEUE_STATE EndpointRequestProcessor;
VOID PortEndpointRequestProcessor(ULONG PortIndex, WDFQUEUE Queue, WDFREQUEST Request);
// Ready notification of every static-stream queue.
EVT_WDF_IO_QUEUE_STATE StreamRequestProcessor;
UCHAR FindStreamIdForPipe(UCX_ENDPOINT_CONTEXT* EndpointContext, USBD_PIPE_HANDLE PipeHandle);
// Message builders of the transfers: TransferMessages.h. An abort or reset
// message for a pipe; bytes = null (and "Allocation failure" logged) when it
// cannot be allocated.
DRIVER_MSG CreatePipeRequestMsg(UCHAR Type, ULONG Address, UCHAR EndpointAddress);
// Cancel callback of the endpoint queues.
EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE EvtIoCanceledOnQueue;
// A request that waits for the hub's answer (a transfer, a device reset, a
// stream opening; Context holds its id and the reading of its port) is parked in
// the pending queue before its message goes: claimed as sending and referenced
// until PostForHub, since from the queue on it belongs to whoever takes it out
// (the answer, a cancel, a purge or abort, an unbind, the device's or the
// session's end), who may complete it at once. On failure the request is the
// caller's again (logged).
NTSTATUS HandToPendingQueue(WDFDEVICE Device, WDFREQUEST Request, REQUEST_CONTEXT* Context);
// Then its message, through the post gate with the request's claim; the
// reference goes here, and Context is touched only under it. Null when the
// message is on its way or the request has left the pending queue meanwhile
// (whoever took it out completes it). Otherwise the request, taken back, for the
// caller to complete with *Status: the message could not be made (Message
// ->bytes null), or the gate refused it.
WDFREQUEST PostForHub(WDFDEVICE Device, WDFREQUEST Request, REQUEST_CONTEXT* Context, const POST_GATE& Gate,
                      ULONG RequestId, DRIVER_MSG* Message, NTSTATUS* Status);
// A transfer completed without the hub's answer (cancelled, or its device or
// session gone): its URB says why and that no byte moved. Requests that carry
// no transfer URB are left alone.
VOID SetUnansweredUrb(WDFREQUEST Request, USBD_STATUS Status);

// ---- USB devices, endpoints and streams (Devices.cpp)
// The next id of a request sent to the hub (interlocked; 0, which answers no
// request, is skipped when the counter wraps onto it).
ULONG NextRequestId(WDFDEVICE Device);
EVT_UCX_USBDEVICE_ENDPOINTS_CONFIGURE EvtUcxUsbDeviceEndpointsConfigure;
EVT_UCX_USBDEVICE_ENABLE EvtUcxUsbDeviceEnable;
EVT_UCX_USBDEVICE_DISABLE EvtUcxUsbDeviceDisable;
EVT_UCX_USBDEVICE_RESET EvtUcxUsbDeviceReset;
EVT_UCX_USBDEVICE_ADDRESS EvtUcxUsbDeviceAddress;
EVT_UCX_USBDEVICE_UPDATE EvtUcxUsbDeviceUpdate;
EVT_UCX_USBDEVICE_HUB_INFO EvtUcxUsbDeviceHubInfo;
EVT_UCX_USBDEVICE_DEFAULT_ENDPOINT_ADD EvtUcxUsbDeviceDefaultEndpointAdd;
EVT_UCX_USBDEVICE_ENDPOINT_ADD EvtUcxUsbDeviceEndpointAdd;
EVT_UCX_ENDPOINT_PURGE EvtUcxEndpointPurge;
EVT_UCX_ENDPOINT_START EvtUcxEndpointStart;
EVT_UCX_ENDPOINT_ABORT EvtUcxEndpointAbort;
EVT_UCX_ENDPOINT_OK_TO_CANCEL_TRANSFERS EvtUcxEndpointOkToCancelTransfers;
EVT_UCX_DEFAULT_ENDPOINT_UPDATE EvtUcxDefaultEndpointUpdate;
EVT_UCX_ENDPOINT_RESET EvtUcxEndpointReset;
EVT_UCX_ENDPOINT_STATIC_STREAMS_ADD EvtUcxEndpointStaticStreamsAdd;
EVT_UCX_ENDPOINT_STATIC_STREAMS_ENABLE EvtUcxEndpointStaticStreamsEnable;
EVT_UCX_ENDPOINT_STATIC_STREAMS_DISABLE EvtUcxEndpointStaticStreamsDisable;
// Purge and stop-and-purge completions of an endpoint queue (context: the UCX endpoint).
EVT_WDF_IO_QUEUE_STATE Endpoint_WdfEvtPurgeComplete;
EVT_WDF_IO_QUEUE_STATE Endpoint_WdfEvtAbortComplete;

// ---- acknowledgements of transfer requests (Transfers.cpp)
VOID HandleStreamAck(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size);
VOID HandleBulkInterruptAck(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size);
VOID HandlePipeRequestAck(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size);
VOID HandleIsoAck(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size);
VOID HandleCtrlAck(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size);
VOID HandleResetPortAck(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size);
