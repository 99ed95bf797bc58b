// One USB link to the collector: the FTDI handle, the lock, the two packet
// buffers, the state of the current exchange and transfer, the identification
// blocks and the trace and dump files. Never copied; the application
// constructs it in place in its list and destroys it with the list.
//
// Its operations live in the file of their concern:
//   connection.cpp      construction, Open, Bind, SetLogging
//   exchange.cpp        SendPacket, ReceivePacket, Transact
//   state_frame.cpp     Step, CheckError, IsIdle, SetIdle, SetError
//   write_transfer.cpp  StartWriteRequest and its handlers
//   read_transfer.cpp   StartReadRequest and its handlers
//   identification.cpp  ReadDevInfo, ReadGinf, SendRest and the getters
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "link/device_blocks.h"
#include "link/packet.h"
#include "link/trans_buffer.h"
#include "platform/fair_lock.h"
#include "platform/ftd2xx.h"

class TKVL5140Connection {
public:
  using Handler = void (TKVL5140Connection::*)();

  TKVL5140Connection();
  ~TKVL5140Connection();
  TKVL5140Connection(const TKVL5140Connection &) = delete;
  TKVL5140Connection &operator=(const TKVL5140Connection &) = delete;

  // Opens and sets up the bridge; true, or throws TKVL5140ConnError.
  bool Open();
  // Binds the transfer buffer once; a second call throws and keeps the first.
  void Bind(TBasicTransBuffer *buffer);
  // Closes the trace and dump files, then opens those asked for in the
  // working directory; false when one cannot be opened.
  bool SetLogging(bool log, bool dump);

  // Packet exchange; the caller holds RxMutex.
  void SendPacket();
  int ReceivePacket();
  int Transact(int delayMs);

  // State framework.
  int Step();
  void CheckError();
  bool IsIdle() const;
  void SetIdle();
  void SetError(const char *text);
  void rx_stt_Idle();
  void tx_stt_Idle();

  // Write transfer: the size of the buffer, 0 for an empty one, or a refusal
  // (-1 busy, -3 unknown file type, -4 no buffer bound) with its text in err.
  std::int32_t StartWriteRequest(std::uint32_t fileType, std::string &err);
  void rx_stt_WRQ();
  void tx_stt_Write();
  void rx_stt_Write();

  // Read-back transfer: 0, or a refusal (-1, -3, -4) with its text in err.
  std::int32_t StartReadRequest(std::uint32_t fileType, std::string &err);
  void rx_stt_RRQ();
  void tx_state_Read();
  void rx_stt_Read();

  // Identification requests and device data.
  void ReadDevInfo();
  void ReadGinf();
  void SendRest();
  const char *FirmwareVersionText();
  const char *CollectorVersionText();
  const char *SerialText();
  const char *ModelText();
  int FirmwareMajor();

  // Fields, in the order of the data model. Public: the application reads
  // Done, Handle and Ginf directly, and tests inspect the rest.
  FT_HANDLE Handle = nullptr;
  char TextBuf[64] = {};
  bool Opened = false;
  std::atomic<bool> Done{false};
  bool ErrorFlag = false;
  std::string ErrorText;
  TPacketHeader *TxPacket = nullptr;
  TPacketHeader RxHeader{};
  std::uint32_t TxCount = 0;
  std::unique_ptr<std::uint8_t[]> TxBuffer;
  std::unique_ptr<std::uint8_t[]> RxBuffer;
  std::unique_ptr<kvl::FairLock> RxMutex;
  TBasicTransBuffer *Buffer = nullptr;
  std::atomic<Handler> RxState{&TKVL5140Connection::rx_stt_Idle};
  std::uint32_t Block = 0;
  std::int32_t WaitCount = 0;
  Handler TxState = &TKVL5140Connection::tx_stt_Idle;
  bool DevInfoValid = false;
  TDevInfoBlock DevInfo;
  bool GinfValid = false;
  TGinfBlock Ginf;
  std::FILE *LogFile = nullptr;
  std::FILE *DumpFile = nullptr;

private:
  // The set-up calls of Open after the device has been opened.
  void SetUpDevice();
  // The request's data area, behind the header in TxBuffer.
  std::uint8_t *TxData() { return TxBuffer.get() + kPacketHeaderSize; }
};

// Holds the connection's lock for a scope and releases it on every way out.
class TConnectionLock {
public:
  explicit TConnectionLock(TKVL5140Connection &connection) : lock_(*connection.RxMutex) { lock_.lock(); }
  ~TConnectionLock() { lock_.unlock(); }
  TConnectionLock(const TConnectionLock &) = delete;
  TConnectionLock &operator=(const TConnectionLock &) = delete;

private:
  kvl::FairLock &lock_;
};
