// The bulk IN transfers of one opened bridge, kept pending at the chip from
// Open to Close as the vendor's driver keeps them. A chip without flow
// control holds only 256 bytes (FT232R) to 4 KiB (a port of an FT2232H) of
// what the device sends and loses the rest while no transfer polls it; one
// transfer at a time, asked for only while a read waits, leaves it unpolled
// whenever the program is late. So several asynchronous transfers stay
// submitted, each submitted again as soon as it ends, and their callbacks
// run on an event thread of the port's own, which hands the data to the
// receiver's queue.
//
// A transfer ends only when the chip ends it (a short packet, or the
// transfer full), when it fails, or when the port stops it (Stop); it has no
// time-out. A time-out is a cancel: the host controller stops the endpoint
// to unlink the transfer, and the chip is not polled until it runs again.
// Counted from the submission, as libusb counts it, it would fall in the
// middle of any answer slower than a transfer's worth per time-out, and
// every transfer submitted with it would follow. A working chip ends a
// transfer within its latency timer of the line falling quiet; what a chip
// that stops answering sent into a transfer reaches the queue when the port
// stops that transfer, and a read does not wait for it beyond its own
// time-out.
#pragma once

#include <libusb.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ftd2xx.h"
#include "platform/usb/usb_receiver.h"

namespace kvl::driver {

class UsbInTransfers {
public:
  // On a quiet line the chip ends a transfer each latency period with its
  // status bytes alone: 16 transfers poll it through a stall of the program
  // of 16 latency periods, 16 ms at the shortest timer.
  static constexpr std::size_t kPending = 16;

  // Starts the event thread; nothing is submitted before Start.
  UsbInTransfers(libusb_context *context, libusb_device_handle *device, unsigned char endpoint,
                 UsbReceiver &receiver);
  // Stops, then ends the event thread.
  ~UsbInTransfers();
  UsbInTransfers(const UsbInTransfers &) = delete;
  UsbInTransfers &operator=(const UsbInTransfers &) = delete;

  // Submits kPending transfers of `size` bytes each; their buffers are made
  // only when the size changes. FT_IO_ERROR, and the receiver failed, when
  // the chip takes none of them.
  FT_STATUS Start(std::size_t size);
  // Cancels every pending transfer and returns once each callback has run;
  // what they carried is in the receiver's queue.
  void Stop();

private:
  struct TransferFree {
    void operator()(libusb_transfer *transfer) const { libusb_free_transfer(transfer); }
  };
  struct Slot {
    UsbInTransfers *owner = nullptr;
    std::size_t index = 0;
    std::unique_ptr<libusb_transfer, TransferFree> transfer;
    std::vector<unsigned char> buffer;
    bool pending = false;
  };

  static void LIBUSB_CALL Ended(libusb_transfer *transfer);
  void Resubmit(const std::vector<std::size_t> &slots);
  // With the lock held; false when the chip refused it.
  bool Submit(Slot &slot);
  // With the lock held.
  bool AnyPending() const;
  void HandleEvents();

  libusb_context *const context_;
  libusb_device_handle *const device_;
  const unsigned char endpoint_;
  UsbReceiver &receiver_;
  std::vector<std::unique_ptr<Slot>> slots_;

  std::mutex mutex_;
  std::condition_variable idle_;
  bool stopping_ = true;
  bool closing_ = false;
  std::thread events_;
};

} // namespace kvl::driver
