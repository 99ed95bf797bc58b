// The libusb-1.0 calls that libftdi1 and the usb backend make, over the
// simulated bus. Defined with C linkage under libusb's own names: linked
// ahead of libusb, they are the ones the dynamic linker binds.
#include <libusb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "tests/usb/double/chip_model.h"

using kvl::usbdouble::Event;
using kvl::usbdouble::detail::ChipImpl;
using kvl::usbdouble::detail::InTransferPtr;
using kvl::usbdouble::detail::Lock;
using kvl::usbdouble::detail::TimePoint;

// What libusb keeps per context: its transfers' event handling and its event lock.
struct libusb_context {
  std::optional<TimePoint> handledTo; // the last time its events were handled at
  bool interrupted = false;           // its event handler returns at once
  int pending = 0;                    // its transfers submitted, callback not yet run
  std::uint64_t delivered = 0;        // callbacks run, for the threads that wait on its handler
  std::optional<std::thread::id> eventHolder;  // the thread that holds the event lock
  std::deque<std::thread::id> eventWaiters;    // synchronous calls queued for it, first come first
};

// A chip as one context lists it: each context has device objects of its own.
struct libusb_device {
  libusb_context *context = nullptr;
  ChipImpl *chip = nullptr;
  int references = 0;
  std::uint8_t address = 0;
};

struct libusb_device_handle {
  libusb_device *device = nullptr;
  bool autoDetach = false;
  std::set<int> claimed;
  std::set<int> detachedByClaim; // given back to the kernel on release
};

namespace kvl::usbdouble {
namespace detail {
namespace {

// A configuration descriptor with the storage its pointers lead into.
struct ConfigStorage {
  libusb_config_descriptor config{};
  std::vector<libusb_interface> interfaces;
  std::vector<libusb_interface_descriptor> settings;
  std::vector<std::array<libusb_endpoint_descriptor, 2>> endpoints;
};

struct Bus {
  std::mutex mutex;
  // Event handlers wait on it for the chips, and the clock's steps for them.
  std::condition_variable changed;
  Timing *timing = nullptr;
  std::vector<std::unique_ptr<ChipImpl>> chips;
  std::vector<std::unique_ptr<libusb_device>> devices; // a chip's, one a context that listed it
  std::set<libusb_context *> contexts;
  libusb_context *defaultContext = nullptr; // the one a null context names, once used
  std::set<libusb_device_handle *> handles;
  std::map<const libusb_config_descriptor *, std::unique_ptr<ConfigStorage>> configs;
  int unboundedWaits = 0;
  int pendingTransfers = 0;              // of every context, submitted, callback not yet run
  std::optional<TimePoint> stalledUntil; // the program delivers no callback before
  std::set<std::thread::id> stepping;    // threads in AwaitEventHandling
  int unhandledSteps = 0;
  // Set outside the lock, as the callbacks run without it.
  std::atomic<std::chrono::steady_clock::rep> lastDataCallback{0};
};

Bus &TheBus() {
  static Bus bus;
  return bus;
}

std::unique_ptr<ConfigStorage> MakeConfig(const ChipImpl &chip) {
  auto storage = std::make_unique<ConfigStorage>();
  const int ports = chip.Ports();
  const auto packet = static_cast<std::uint16_t>(chip.PacketSize());
  storage->interfaces.resize(static_cast<std::size_t>(ports));
  storage->settings.resize(static_cast<std::size_t>(ports));
  storage->endpoints.resize(static_cast<std::size_t>(ports));
  for (int i = 0; i < ports; ++i) {
    const auto n = static_cast<std::size_t>(i);
    // Port A: IN 0x81, OUT 0x02; port B: IN 0x83, OUT 0x04; IN listed first.
    for (int e = 0; e < 2; ++e) {
      libusb_endpoint_descriptor &endpoint = storage->endpoints[n][static_cast<std::size_t>(e)];
      endpoint.bLength = LIBUSB_DT_ENDPOINT_SIZE;
      endpoint.bDescriptorType = LIBUSB_DT_ENDPOINT;
      endpoint.bEndpointAddress = static_cast<std::uint8_t>(e == 0 ? 0x81 + 2 * i : 0x02 + 2 * i);
      endpoint.bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
      endpoint.wMaxPacketSize = packet;
    }
    libusb_interface_descriptor &setting = storage->settings[n];
    setting.bLength = LIBUSB_DT_INTERFACE_SIZE;
    setting.bDescriptorType = LIBUSB_DT_INTERFACE;
    setting.bInterfaceNumber = static_cast<std::uint8_t>(i);
    setting.bNumEndpoints = 2;
    setting.bInterfaceClass = LIBUSB_CLASS_VENDOR_SPEC;
    setting.iInterface = 2;
    setting.endpoint = storage->endpoints[n].data();
    storage->interfaces[n].altsetting = &setting;
    storage->interfaces[n].num_altsetting = 1;
  }
  libusb_config_descriptor &c = storage->config;
  c.bLength = LIBUSB_DT_CONFIG_SIZE;
  c.bDescriptorType = LIBUSB_DT_CONFIG;
  c.bNumInterfaces = static_cast<std::uint8_t>(ports);
  c.bConfigurationValue = 1;
  c.bmAttributes = 0x80;
  c.MaxPower = 45;
  c.interface = storage->interfaces.data();
  return storage;
}

// The port that a bulk endpoint belongs to, -1 for none.
int PortOfEndpoint(const ChipImpl &chip, unsigned char endpoint, bool in) {
  const bool isIn = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
  const int number = endpoint & 0x0F;
  const int port = in ? (number - 1) / 2 : number / 2 - 1;
  if (isIn != in || number == 0 || (in ? number % 2 != 1 : number % 2 != 0) || !chip.ValidPort(port))
    return -1;
  return port;
}

// Records a device-level event and answers with its result.
int Note(ChipImpl &chip, const char *kind, int port, int result, std::uint16_t value = 0) {
  Event event;
  event.kind = kind;
  event.port = port;
  event.value = value;
  event.result = result;
  chip.Record(event);
  return result;
}

// The context a call names: a null one is the default context.
libusb_context *ContextOf(libusb_context *context) {
  Bus &bus = TheBus();
  if (context)
    return context;
  if (!bus.defaultContext) {
    bus.defaultContext = new libusb_context;
    bus.contexts.insert(bus.defaultContext);
  }
  return bus.defaultContext;
}

// The context's device object for a chip, made when the context first lists it.
libusb_device *DeviceOf(libusb_context *context, std::size_t chip) {
  Bus &bus = TheBus();
  ChipImpl *const wanted = bus.chips[chip].get();
  for (const auto &device : bus.devices)
    if (device->context == context && device->chip == wanted)
      return device.get();
  auto device = std::make_unique<libusb_device>();
  device->context = context;
  device->chip = wanted;
  device->address = static_cast<std::uint8_t>(chip + 2);
  bus.devices.push_back(std::move(device));
  return bus.devices.back().get();
}

// Whether a port of the chip can be reached at all: LIBUSB_SUCCESS or why not.
int Reach(const ChipImpl &chip, int port) {
  if (!chip.Present())
    return LIBUSB_ERROR_NO_DEVICE;
  return chip.ValidPort(port) ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

} // namespace

std::mutex &BusMutex() { return TheBus().mutex; }

void Wait(Lock &lock, unsigned milliseconds) {
  Timing *timing = TheBus().timing;
  lock.unlock();
  if (timing)
    timing->Sleep(std::chrono::milliseconds(milliseconds));
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  lock.lock();
}

TimePoint Now() {
  Timing *timing = TheBus().timing;
  return timing ? timing->Now() : std::chrono::steady_clock::now();
}

void CountUnboundedWait() { ++TheBus().unboundedWaits; }

namespace {

// The two status bytes that head every packet; a transfer with no more carried no data.
constexpr int kStatusBytes = 2;

// How long a step of the clock waits for an event handler before it counts
// as unhandled: far beyond any thread hand-over, short of a test's limit.
constexpr auto kEventHandlerGrace = std::chrono::seconds(10);

std::chrono::steady_clock::duration DurationOf(const timeval *tv) {
  if (!tv)
    return std::chrono::seconds(60);
  return std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
}

// Runs every chip up to now and delivers the context's transfers that
// ended, unless the program is stalled; the caller holds the context's event
// lock. True when a callback ran.
bool HandleEventsOnce(Lock &lock, libusb_context *context) {
  Bus &bus = TheBus();
  const TimePoint now = Now();
  const bool stalled = bus.stalledUntil && now < *bus.stalledUntil;
  std::deque<InTransferPtr> ready;
  for (const auto &chip : bus.chips) {
    chip->CatchUp(now);
    if (!stalled)
      chip->TakeEnded(context, ready);
  }
  if (!ready.empty()) {
    lock.unlock();
    for (const InTransferPtr &ended : ready) {
      libusb_transfer *transfer = ended->transfer;
      transfer->status = *ended->end;
      transfer->actual_length = static_cast<int>(ended->at);
      if (transfer->actual_length > kStatusBytes)
        bus.lastDataCallback = std::chrono::steady_clock::now().time_since_epoch().count();
      transfer->callback(transfer);
    }
    lock.lock();
    const auto count = static_cast<int>(ready.size());
    context->pending -= count;
    context->delivered += static_cast<std::uint64_t>(count);
    bus.pendingTransfers -= count;
  }
  if (!context->handledTo || *context->handledTo < now)
    context->handledTo = now;
  bus.changed.notify_all();
  return !ready.empty();
}

bool TakeInterrupt(libusb_context *context) { return std::exchange(context->interrupted, false); }

// The event lock goes to the first synchronous call queued for it, as
// libusb's unlock wakes its event waiters, before the event thread can take
// it again.
void ReleaseEvents(libusb_context *context) {
  context->eventHolder.reset();
  if (!context->eventWaiters.empty()) {
    context->eventHolder = context->eventWaiters.front();
    context->eventWaiters.pop_front();
  }
  TheBus().changed.notify_all();
}

} // namespace

// A synchronous call waits for its own transfer by handling its context's
// events, as libusb's do, so that a callback that falls due meanwhile runs on
// the calling thread: once when it starts, if no other thread holds the
// event lock, and after each millisecond of its wait. A call that waits
// queues for a lock held elsewhere and, once it has it, keeps it until it
// returns. Made and ended with the bus lock held.
class SyncCall {
public:
  SyncCall(Lock &lock, libusb_context *context);
  ~SyncCall();
  SyncCall(const SyncCall &) = delete;
  SyncCall &operator=(const SyncCall &) = delete;
  // Waits this long with the bus lock handed back, a millisecond at a time.
  void Wait(unsigned milliseconds);

private:
  // Handles the events when the lock is free or ours; else queues for it if asked.
  void Handle(bool queue);

  Lock &lock_;
  libusb_context *const context_;
};

int HandleEvents(libusb_context *named, const timeval *tv, const int *completed) {
  Bus &bus = TheBus();
  Lock lock(bus.mutex);
  libusb_context *const context = ContextOf(named);
  const auto end = std::chrono::steady_clock::now() + DurationOf(tv);
  // Another thread handles the context's events: wait, as libusb's event
  // waiters do, until it has run a callback or the lock is free.
  const std::uint64_t delivered = context->delivered;
  while (context->eventHolder) {
    if (context->delivered != delivered || (completed && *completed) || TakeInterrupt(context) ||
        std::chrono::steady_clock::now() >= end)
      return LIBUSB_SUCCESS;
    bus.changed.wait_until(lock, end);
  }
  context->eventHolder = std::this_thread::get_id();
  while (true) {
    if (HandleEventsOnce(lock, context) || (completed && *completed) || TakeInterrupt(context))
      break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end)
      break;
    // On the real clock the chip runs a millisecond at a time; on a test's
    // clock each step wakes the handler.
    bus.changed.wait_until(lock, std::min(end, now + std::chrono::milliseconds(1)));
  }
  ReleaseEvents(context);
  return LIBUSB_SUCCESS;
}

SyncCall::SyncCall(Lock &lock, libusb_context *context) : lock_(lock), context_(context) { Handle(false); }

SyncCall::~SyncCall() {
  const std::thread::id me = std::this_thread::get_id();
  if (context_->eventHolder == me) {
    ReleaseEvents(context_);
    return;
  }
  std::erase(context_->eventWaiters, me);
  TheBus().changed.notify_all();
}

void SyncCall::Wait(unsigned milliseconds) {
  const TimePoint end = Now() + std::chrono::milliseconds(milliseconds);
  Handle(true);
  while (Now() < end) {
    detail::Wait(lock_, 1);
    Handle(true);
  }
}

void SyncCall::Handle(bool queue) {
  const std::thread::id me = std::this_thread::get_id();
  if (!context_->eventHolder)
    context_->eventHolder = me;
  if (context_->eventHolder == me) {
    HandleEventsOnce(lock_, context_);
    return;
  }
  if (queue && std::find(context_->eventWaiters.begin(), context_->eventWaiters.end(), me) ==
                   context_->eventWaiters.end())
    context_->eventWaiters.push_back(me);
}

} // namespace detail

Chip &AttachChip(ChipDescription description) {
  detail::Bus &bus = detail::TheBus();
  std::lock_guard lock(bus.mutex);
  bus.chips.push_back(std::make_unique<ChipImpl>(std::move(description)));
  return *bus.chips.back();
}

void ClearBus() {
  detail::Bus &bus = detail::TheBus();
  std::lock_guard lock(bus.mutex);
  for (libusb_device_handle *handle : bus.handles)
    delete handle;
  for (libusb_context *context : bus.contexts)
    delete context;
  bus.handles.clear();
  bus.contexts.clear();
  bus.defaultContext = nullptr;
  bus.configs.clear();
  bus.devices.clear();
  bus.chips.clear();
  bus.unboundedWaits = 0;
  bus.pendingTransfers = 0;
  bus.stalledUntil.reset();
  bus.unhandledSteps = 0;
}

void SetTiming(Timing *timing) {
  std::lock_guard lock(detail::TheBus().mutex);
  detail::TheBus().timing = timing;
}

int OpenHandles() {
  std::lock_guard lock(detail::TheBus().mutex);
  return static_cast<int>(detail::TheBus().handles.size());
}

int OpenContexts() {
  std::lock_guard lock(detail::TheBus().mutex);
  return static_cast<int>(detail::TheBus().contexts.size());
}

int UnboundedWaits() {
  std::lock_guard lock(detail::TheBus().mutex);
  return detail::TheBus().unboundedWaits;
}

int PendingTransfers() {
  std::lock_guard lock(detail::TheBus().mutex);
  return detail::TheBus().pendingTransfers;
}

void StallEventHandling(std::chrono::milliseconds duration) {
  std::lock_guard lock(detail::TheBus().mutex);
  detail::TheBus().stalledUntil = detail::Now() + duration;
}

void AwaitEventHandling() {
  detail::Bus &bus = detail::TheBus();
  detail::Lock lock(bus.mutex);
  const detail::TimePoint now = detail::Now();
  const std::thread::id me = std::this_thread::get_id();
  bus.stepping.insert(me);
  bus.changed.notify_all();
  // A context whose event lock a stepping thread holds is handled by that
  // thread after its step: waiting for it here would wait for ourselves.
  const auto handled = [&](const libusb_context *context) {
    return context->pending == 0 || (context->handledTo && *context->handledTo >= now) ||
           (context->eventHolder && bus.stepping.contains(*context->eventHolder));
  };
  if (!bus.changed.wait_for(lock, detail::kEventHandlerGrace,
                            [&] { return std::all_of(bus.contexts.begin(), bus.contexts.end(), handled); }))
    ++bus.unhandledSteps;
  bus.stepping.erase(me);
  bus.changed.notify_all();
}

int UnhandledSteps() {
  std::lock_guard lock(detail::TheBus().mutex);
  return detail::TheBus().unhandledSteps;
}

std::chrono::steady_clock::time_point LastDataCallback() {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(detail::TheBus().lastDataCallback));
}

} // namespace kvl::usbdouble

using kvl::usbdouble::detail::Bus;
using kvl::usbdouble::detail::ContextOf;
using kvl::usbdouble::detail::Note;
using kvl::usbdouble::detail::Reach;
using kvl::usbdouble::detail::SyncCall;
using kvl::usbdouble::detail::TheBus;

extern "C" {

int libusb_init(libusb_context **context) {
  Bus &bus = TheBus();
  std::lock_guard lock(bus.mutex);
  if (!context) {
    ContextOf(nullptr);
    return LIBUSB_SUCCESS;
  }
  *context = new libusb_context;
  bus.contexts.insert(*context);
  return LIBUSB_SUCCESS;
}

void libusb_exit(libusb_context *named) {
  Bus &bus = TheBus();
  std::lock_guard lock(bus.mutex);
  libusb_context *const context = named ? named : bus.defaultContext;
  if (!context || bus.contexts.erase(context) == 0)
    return;
  if (context == bus.defaultContext)
    bus.defaultContext = nullptr;
  // Its devices go with it, but for one that a handle left open still uses.
  const auto usedByAHandle = [&](const libusb_device *device) {
    return std::any_of(bus.handles.begin(), bus.handles.end(), [&](const auto *h) { return h->device == device; });
  };
  std::erase_if(bus.devices,
                [&](const auto &device) { return device->context == context && !usedByAHandle(device.get()); });
  delete context;
}

const char *libusb_error_name(int error) {
  switch (error) {
  case LIBUSB_SUCCESS:
    return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
  case LIBUSB_ERROR_IO:
    return "LIBUSB_ERROR_IO";
  case LIBUSB_ERROR_INVALID_PARAM:
    return "LIBUSB_ERROR_INVALID_PARAM";
  case LIBUSB_ERROR_ACCESS:
    return "LIBUSB_ERROR_ACCESS";
  case LIBUSB_ERROR_NO_DEVICE:
    return "LIBUSB_ERROR_NO_DEVICE";
  case LIBUSB_ERROR_NOT_FOUND:
    return "LIBUSB_ERROR_NOT_FOUND";
  case LIBUSB_ERROR_BUSY:
    return "LIBUSB_ERROR_BUSY";
  case LIBUSB_ERROR_TIMEOUT:
    return "LIBUSB_ERROR_TIMEOUT";
  case LIBUSB_ERROR_OVERFLOW:
    return "LIBUSB_ERROR_OVERFLOW";
  case LIBUSB_ERROR_PIPE:
    return "LIBUSB_ERROR_PIPE";
  case LIBUSB_ERROR_INTERRUPTED:
    return "LIBUSB_ERROR_INTERRUPTED";
  case LIBUSB_ERROR_NO_MEM:
    return "LIBUSB_ERROR_NO_MEM";
  case LIBUSB_ERROR_NOT_SUPPORTED:
    return "LIBUSB_ERROR_NOT_SUPPORTED";
  case LIBUSB_ERROR_OTHER:
    return "LIBUSB_ERROR_OTHER";
  default:
    return "**UNKNOWN**";
  }
}

ssize_t libusb_get_device_list(libusb_context *named, libusb_device ***list) {
  Bus &bus = TheBus();
  std::lock_guard lock(bus.mutex);
  libusb_context *const context = ContextOf(named);
  std::vector<libusb_device *> present;
  for (std::size_t chip = 0; chip < bus.chips.size(); ++chip)
    if (bus.chips[chip]->Present())
      present.push_back(kvl::usbdouble::detail::DeviceOf(context, chip));
  auto **out = new libusb_device *[present.size() + 1];
  for (std::size_t i = 0; i < present.size(); ++i) {
    ++present[i]->references;
    out[i] = present[i];
  }
  out[present.size()] = nullptr;
  *list = out;
  return static_cast<ssize_t>(present.size());
}

void libusb_free_device_list(libusb_device **list, int unrefDevices) {
  if (!list)
    return;
  {
    std::lock_guard lock(TheBus().mutex);
    for (libusb_device **d = list; unrefDevices && *d; ++d)
      --(*d)->references;
  }
  delete[] list;
}

libusb_device *libusb_ref_device(libusb_device *device) {
  std::lock_guard lock(TheBus().mutex);
  ++device->references;
  return device;
}

void libusb_unref_device(libusb_device *device) {
  std::lock_guard lock(TheBus().mutex);
  --device->references;
}

int libusb_get_device_descriptor(libusb_device *device, libusb_device_descriptor *descriptor) {
  std::lock_guard lock(TheBus().mutex);
  *descriptor = device->chip->Descriptor();
  return LIBUSB_SUCCESS;
}

int libusb_get_config_descriptor(libusb_device *device, uint8_t index, libusb_config_descriptor **config) {
  Bus &bus = TheBus();
  std::lock_guard lock(bus.mutex);
  if (index != 0)
    return LIBUSB_ERROR_NOT_FOUND;
  auto storage = kvl::usbdouble::detail::MakeConfig(*device->chip);
  *config = &storage->config;
  bus.configs[*config] = std::move(storage);
  return LIBUSB_SUCCESS;
}

void libusb_free_config_descriptor(libusb_config_descriptor *config) {
  std::lock_guard lock(TheBus().mutex);
  TheBus().configs.erase(config);
}

uint8_t libusb_get_bus_number(libusb_device * /*device*/) { return 1; }
uint8_t libusb_get_device_address(libusb_device *device) { return device->address; }

int libusb_get_device_speed(libusb_device *device) {
  std::lock_guard lock(TheBus().mutex);
  return device->chip->Speed();
}

int libusb_open(libusb_device *device, libusb_device_handle **handle) {
  Bus &bus = TheBus();
  std::lock_guard lock(bus.mutex);
  if (!device->chip->Present())
    return Note(*device->chip, "open", -1, LIBUSB_ERROR_NO_DEVICE);
  if (const int refused = device->chip->OpenRefusal(); refused != LIBUSB_SUCCESS)
    return Note(*device->chip, "open", -1, refused);
  auto *made = new libusb_device_handle;
  made->device = device;
  ++device->references;
  bus.handles.insert(made);
  *handle = made;
  return Note(*device->chip, "open", -1, LIBUSB_SUCCESS);
}

void libusb_close(libusb_device_handle *handle) {
  Bus &bus = TheBus();
  std::lock_guard lock(bus.mutex);
  if (!handle || bus.handles.erase(handle) == 0)
    return;
  ChipImpl &chip = *handle->device->chip;
  // Closing gives up the claims, but leaves the kernel driver detached.
  for (const int port : handle->claimed)
    chip.Port(port).claimed = false;
  --handle->device->references;
  Note(chip, "close", -1, LIBUSB_SUCCESS);
  delete handle;
}

int libusb_get_string_descriptor_ascii(libusb_device_handle *handle, uint8_t index, unsigned char *data,
                                       int length) {
  Lock lock(TheBus().mutex);
  const SyncCall call(lock, handle->device->context); // a control transfer in libusb
  ChipImpl &chip = *handle->device->chip;
  if (!chip.Present())
    return LIBUSB_ERROR_NO_DEVICE;
  const std::optional<std::string> text = chip.String(index);
  if (!text)
    return LIBUSB_ERROR_PIPE;
  if (length <= 0)
    return LIBUSB_ERROR_INVALID_PARAM;
  const auto n = std::min(text->size(), static_cast<std::size_t>(length - 1));
  std::memcpy(data, text->data(), n);
  data[n] = 0;
  return static_cast<int>(n);
}

int libusb_get_configuration(libusb_device_handle *handle, int *config) {
  std::lock_guard lock(TheBus().mutex);
  if (!handle->device->chip->Present())
    return LIBUSB_ERROR_NO_DEVICE;
  *config = 1;
  return LIBUSB_SUCCESS;
}

int libusb_set_configuration(libusb_device_handle *handle, int configuration) {
  std::lock_guard lock(TheBus().mutex);
  ChipImpl &chip = *handle->device->chip;
  const int result = !chip.Present() ? LIBUSB_ERROR_NO_DEVICE
                     : configuration == 1 ? LIBUSB_SUCCESS
                                          : LIBUSB_ERROR_NOT_FOUND;
  return Note(chip, "set-configuration", -1, result,
                                      static_cast<std::uint16_t>(configuration));
}

int libusb_set_auto_detach_kernel_driver(libusb_device_handle *handle, int enable) {
  std::lock_guard lock(TheBus().mutex);
  handle->autoDetach = enable != 0;
  return Note(*handle->device->chip, "auto-detach", -1, LIBUSB_SUCCESS,
                                      static_cast<std::uint16_t>(enable != 0));
}

int libusb_detach_kernel_driver(libusb_device_handle *handle, int port) {
  std::lock_guard lock(TheBus().mutex);
  ChipImpl &chip = *handle->device->chip;
  if (const int reached = Reach(chip, port); reached != LIBUSB_SUCCESS)
    return Note(chip, "detach", port, reached);
  if (!chip.Port(port).kernelDriver)
    return Note(chip, "detach", port, LIBUSB_ERROR_NOT_FOUND);
  chip.Port(port).kernelDriver = false;
  return Note(chip, "detach", port, LIBUSB_SUCCESS);
}

int libusb_claim_interface(libusb_device_handle *handle, int port) {
  std::lock_guard lock(TheBus().mutex);
  ChipImpl &chip = *handle->device->chip;
  if (const int reached = Reach(chip, port); reached != LIBUSB_SUCCESS)
    return Note(chip, "claim", port, reached);
  kvl::usbdouble::PortState &state = chip.Port(port);
  if (chip.HeldElsewhere() || (state.claimed && !handle->claimed.contains(port)))
    return Note(chip, "claim", port, LIBUSB_ERROR_BUSY);
  if (state.kernelDriver) {
    if (!handle->autoDetach) // the kernel's serial driver holds it
      return Note(chip, "claim", port, LIBUSB_ERROR_BUSY);
    state.kernelDriver = false;
    handle->detachedByClaim.insert(port);
    Note(chip, "detach", port, LIBUSB_SUCCESS);
  }
  state.claimed = true;
  handle->claimed.insert(port);
  return Note(chip, "claim", port, LIBUSB_SUCCESS);
}

int libusb_release_interface(libusb_device_handle *handle, int port) {
  std::lock_guard lock(TheBus().mutex);
  ChipImpl &chip = *handle->device->chip;
  if (const int reached = Reach(chip, port); reached != LIBUSB_SUCCESS)
    return Note(chip, "release", port, reached);
  if (handle->claimed.erase(port) == 0)
    return Note(chip, "release", port, LIBUSB_ERROR_NOT_FOUND);
  chip.Port(port).claimed = false;
  Note(chip, "release", port, LIBUSB_SUCCESS);
  if (handle->autoDetach && handle->detachedByClaim.erase(port) != 0) {
    chip.Port(port).kernelDriver = true;
    Note(chip, "attach", port, LIBUSB_SUCCESS);
  }
  return LIBUSB_SUCCESS;
}

int libusb_control_transfer(libusb_device_handle *handle, uint8_t requestType, uint8_t request, uint16_t value,
                            uint16_t index, unsigned char *data, uint16_t length, unsigned int timeout) {
  Lock lock(TheBus().mutex);
  const SyncCall call(lock, handle->device->context);
  return handle->device->chip->Control(requestType, request, value, index, data, length, timeout);
}

int libusb_bulk_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data, int length,
                         int *transferred, unsigned int timeout) {
  Lock lock(TheBus().mutex);
  SyncCall call(lock, handle->device->context);
  ChipImpl &chip = *handle->device->chip;
  int ignored = 0;
  int *moved = transferred ? transferred : &ignored;
  *moved = 0;
  if (kvl::usbdouble::detail::PortOfEndpoint(chip, endpoint, true) >= 0)
    return LIBUSB_ERROR_NOT_SUPPORTED; // bulk IN is asynchronous only, as the backend reads
  if (const int out = kvl::usbdouble::detail::PortOfEndpoint(chip, endpoint, false); out >= 0)
    return chip.BulkOut(out, data, length, moved, timeout, [&](unsigned milliseconds) { call.Wait(milliseconds); });
  return LIBUSB_ERROR_PIPE;
}

// Asynchronous bulk IN, served at the chip and delivered by
// libusb_handle_events_timeout_completed. Bulk OUT is synchronous only, as
// bulk IN is asynchronous only.
libusb_transfer *libusb_alloc_transfer(int isoPackets) {
  const std::size_t size =
      sizeof(libusb_transfer) + static_cast<std::size_t>(std::max(0, isoPackets)) * sizeof(libusb_iso_packet_descriptor);
  return static_cast<libusb_transfer *>(std::calloc(1, size));
}

void libusb_free_transfer(libusb_transfer *transfer) {
  if (transfer && (transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) != 0)
    std::free(transfer->buffer);
  std::free(transfer);
}

int libusb_submit_transfer(libusb_transfer *transfer) {
  Bus &bus = TheBus();
  std::lock_guard lock(bus.mutex);
  if (!bus.handles.contains(transfer->dev_handle))
    return LIBUSB_ERROR_NO_DEVICE;
  ChipImpl &chip = *transfer->dev_handle->device->chip;
  if (!chip.Present())
    return LIBUSB_ERROR_NO_DEVICE;
  const int port = kvl::usbdouble::detail::PortOfEndpoint(chip, transfer->endpoint, true);
  if (transfer->type != LIBUSB_TRANSFER_TYPE_BULK || port < 0)
    return LIBUSB_ERROR_NOT_SUPPORTED;
  libusb_context *const context = transfer->dev_handle->device->context;
  chip.Submit(port, transfer, context);
  ++context->pending;
  ++bus.pendingTransfers;
  bus.changed.notify_all();
  return LIBUSB_SUCCESS;
}

int libusb_cancel_transfer(libusb_transfer *transfer) {
  Bus &bus = TheBus();
  std::lock_guard lock(bus.mutex);
  if (!bus.handles.contains(transfer->dev_handle) || !transfer->dev_handle->device->chip->Cancel(transfer))
    return LIBUSB_ERROR_NOT_FOUND;
  bus.changed.notify_all();
  return LIBUSB_SUCCESS;
}

int libusb_handle_events_timeout(libusb_context *context, struct timeval *tv) {
  return kvl::usbdouble::detail::HandleEvents(context, tv, nullptr);
}

int libusb_handle_events_timeout_completed(libusb_context *context, struct timeval *tv, int *completed) {
  return kvl::usbdouble::detail::HandleEvents(context, tv, completed);
}

void libusb_interrupt_event_handler(libusb_context *context) {
  Bus &bus = TheBus();
  std::lock_guard lock(bus.mutex);
  ContextOf(context)->interrupted = true;
  bus.changed.notify_all();
}

} // extern "C"
