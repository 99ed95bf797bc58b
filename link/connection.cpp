/*
 * Opens the collector's USB bridge by its description and configures it, binds the transfer
 * buffer, and manages the trace and dump files. The constructor sets up the zeroed packet buffers
 * and idle states. Open creates the link's lock, then opens and configures the device; on any
 * failure it unwinds both, so Opened stays false and Open can be retried. The destructor releases
 * the handle, the buffers and the files.
 */
#include "link/connection.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "link/errors.h"

namespace {

// The USB description by which the collector's bridge is opened.
constexpr char kDeviceDescription[] = "KVL-5140 Vibration Analyzer";
// Shortest latency the bridge allows: answers are small and come in lock-step.
constexpr UCHAR kLatencyMs = 2;
// Used for both the in and out transfer sizes; the set-up time-outs below only cover
// configuration, since each send and receive sets its own.
constexpr ULONG kUsbTransferSize = 65536;
constexpr ULONG kSetupTimeoutMs = 1000;
// Without hardware flow control the line runs at the rate every bridge sustains;
// with CTS asserted the high-speed bridge takes 6 Mbaud, the others 3 Mbaud.
constexpr ULONG kBaudNoFlow = 1500000;
constexpr ULONG kBaudFlowHighSpeed = 6000000;
constexpr ULONG kBaudFlowOther = 3000000;
constexpr ULONG kPurgeBoth = FT_PURGE_RX | FT_PURGE_TX;

// Opened by relative name, so both files land in the working directory and are truncated on each
// SetLogging call that asks for them.
constexpr char kLogFileName[] = "log_file.txt";
constexpr char kDumpFileName[] = "tx_dump";

// One set-up call: a nonzero status throws its fixed text.
void Check(FT_STATUS status, const char *failureText) {
  if (status != FT_OK)
    throw TKVL5140ConnError(failureText);
}

} // namespace

TKVL5140Connection::TKVL5140Connection() {
  ErrorText.clear();
  RxBuffer = std::make_unique<std::uint8_t[]>(kPacketBufferSize); // zero-filled
  TxBuffer = std::make_unique<std::uint8_t[]>(kPacketBufferSize);
  // TxPacket is the header overlaid on the start of TxBuffer and owns nothing; the destructor
  // clears it before freeing TxBuffer.
  TxPacket = new (TxBuffer.get()) TPacketHeader{};
  Opened = false;
  RxState.store(&TKVL5140Connection::rx_stt_Idle);
  TxState = &TKVL5140Connection::tx_stt_Idle;
  Done.store(false);
  LogFile = nullptr;
  DumpFile = nullptr;
  Buffer = nullptr;
  // LogFile and DumpFile must already be null here, since SetLogging closes whatever they point
  // to; with both flags false it only leaves them null.
  SetLogging(false, false);
  DevInfoValid = false;
  GinfValid = false;
  std::fill(std::begin(TextBuf), std::end(TextBuf), '\0');
}

// Teardown order: device handle first, then buffers, files and finally the lock.
TKVL5140Connection::~TKVL5140Connection() {
  if (Opened)
    FT_Close(Handle);
  TxPacket = nullptr;
  RxBuffer.reset();
  TxBuffer.reset();
  if (LogFile) {
    std::fflush(LogFile);
    std::fclose(LogFile);
  }
  if (DumpFile)
    std::fclose(DumpFile);
  RxMutex.reset();
}

bool TKVL5140Connection::Open() {
  // A second Open leaves the open device and its lock as they are.
  if (Opened)
    return true;
  try {
    RxMutex = std::make_unique<kvl::FairLock>();
  } catch (const std::bad_alloc &) {
    throw TKVL5140ConnError("Can't create rx mutex");
  }
  bool deviceOpened = false;
  try {
    // FT_OpenEx takes a non-const pointer, hence the cast; deviceOpened records whether FT_Close
    // is owed if set-up throws later.
    Check(FT_OpenEx(const_cast<char *>(kDeviceDescription), FT_OPEN_BY_DESCRIPTION, &Handle), "FT_Open failed");
    deviceOpened = true;
    SetUpDevice();
  } catch (...) {
    // Undoing the lock and handle keeps Opened false and lets a later Open start from scratch.
    RxMutex.reset();
    if (deviceOpened)
      FT_Close(Handle);
    Handle = nullptr;
    throw;
  }
  Opened = true;
  return true;
}

// Configuration runs in a fixed order, ending with a purge so no stale bytes reach the first
// exchange. Any failing call throws its text through Check.
void TKVL5140Connection::SetUpDevice() {
  Check(FT_ResetDevice(Handle), "FT_ResetDevice failed");
  Check(FT_SetLatencyTimer(Handle, kLatencyMs), "FT_SetLatencyTimer failed");
  Check(FT_SetUSBParameters(Handle, kUsbTransferSize, kUsbTransferSize), "FT_SetUSBParameters failed");
  Check(FT_SetTimeouts(Handle, kSetupTimeoutMs, kSetupTimeoutMs), "FT_SetTimeouts failed");
  Check(FT_SetDataCharacteristics(Handle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE),
        "FT_SetDataCharacteristics failed");
  ULONG modemStatus = 0;
  Check(FT_GetModemStatus(Handle, &modemStatus), "FT_GetModemStatus failed");
  ULONG baudRate = kBaudNoFlow;
  USHORT flowControl = FT_FLOW_NONE;
  // CTS asserted on a 232H bridge gives RTS/CTS flow at 6000000 baud, on any other bridge 3000000;
  // CTS clear gives no flow control at 1500000.
  if (modemStatus & FT_MODEM_STATUS_CTS) {
    flowControl = FT_FLOW_RTS_CTS;
    FT_DEVICE type = 0;
    DWORD id = 0;
    char serialNumber[FT_DESCRIPTION_SIZE] = {};
    char description[FT_DESCRIPTION_SIZE] = {};
    Check(FT_GetDeviceInfo(Handle, &type, &id, serialNumber, description, nullptr), "FT_GetDeviceInfo failed");
    baudRate = type == FT_DEVICE_232H ? kBaudFlowHighSpeed : kBaudFlowOther;
  }
  Check(FT_SetFlowControl(Handle, flowControl, 0, 0), "FT_SetFlowControl failed");
  Check(FT_SetBaudRate(Handle, baudRate), "FT_SetBaudRate failed");
  Check(FT_Purge(Handle, kPurgeBoth), "FT_Purge failed");
}

void TKVL5140Connection::Bind(TBasicTransBuffer *buffer) {
  // A null buffer leaves Buffer null, so a later Bind still succeeds.
  if (Buffer)
    throw TKVL5140ConnError(std::string("Connection already binded"));
  Buffer = buffer;
}

bool TKVL5140Connection::SetLogging(bool log, bool dump) {
  if (LogFile)
    std::fclose(LogFile);
  if (DumpFile)
    std::fclose(DumpFile);
  LogFile = nullptr;
  DumpFile = nullptr;
  if (log) {
    LogFile = std::fopen(kLogFileName, "w+");
    if (!LogFile)
      return false;
  }
  if (dump) {
    DumpFile = std::fopen(kDumpFileName, "wb+");
    // If the dump file fails, the log just opened is closed too, so on false both files are
    // closed.
    if (!DumpFile) {
      if (LogFile)
        std::fclose(LogFile);
      LogFile = nullptr;
      return false;
    }
  }
  return true;
}
