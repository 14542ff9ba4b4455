#pragma once
// The Modbus TCP server: one listener thread and one detached thread per
// robot connection, at most two connections at a time, on the configured
// port of the automation interface's IPv4 address. While two are open the
// listening socket is closed, so further clients are refused; it listens
// again as soon as a connection ends and frees its slot. The listener waits while
// the interface has no address and moves when it changes; a port it cannot
// bind and a failed accept() are tried again, and leave the open
// connections alone.
//
// The automation thread starts it with StartModbusListener() (or runs
// ModbusListenerThread() on a thread of its own). The connection count and
// the communication activity go to RobotLink::Modbus (containers/RobotLink.h),
// where the rest of the system reads them.

#include <atomic>
#include <cstddef>
#include <pthread.h>
#include <string>

#include "modbus/ModbusClientInterface.h"
#include "modbus/TCPStream.h"

// Cleared for good when a connection thread cannot be created; both server
// loops watch it.
extern std::atomic<bool> ModbusServerEnabled;

inline constexpr std::size_t kMaxModbusConnections = 2;

// Listener thread body: runs until g_Running or ModbusServerEnabled is cleared.
void ModbusListenerThread();

// Starts ModbusListenerThread on a detached thread; false if it cannot be created.
bool StartModbusListener();

// Connection thread body; takes ownership of stream.
void ConnectionHandler(TCPStream* stream);

// What a connection thread's clean-up needs.
struct cleaner_args {
    TCPStream* stream;
    Modbus::IModbusClientInterface* client;
    pthread_t thread_id;
    std::string peer;  // "address:port", for the end-of-connection line
};

// Closes and deletes the stream and unregisters the thread, which frees its
// slot and wakes a listener waiting for one. Runs at the end of every
// connection thread, also when it is cancelled.
void exit_thread(cleaner_args* args);

// Starts a connection thread for an accepted stream and registers it before
// it can end, so its clean-up always finds it. On failure returns the error
// number and leaves the stream to the caller; 0 on success.
int StartConnectionThread(TCPStream* stream);
