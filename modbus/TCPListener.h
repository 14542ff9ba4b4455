#pragma once
// The listening IPv4 socket of the Modbus server. Every accepted connection
// gets the same no-delay, small-buffer and keep-alive options, so a robot
// that vanishes is noticed within a few seconds. A failure is kept (step and
// error number) for the caller to report: only it knows the interface.

#include <chrono>
#include <string>

#include "modbus/TCPStream.h"

class TCPListener {
public:
    TCPListener(const std::string& ip, int port);
    TCPListener(const TCPListener&) = delete;
    TCPListener& operator=(const TCPListener&) = delete;
    virtual ~TCPListener();

    virtual void Close();
    // The descriptor (>= 0) once listening, 0 if it already was, -1 on failure.
    virtual int Start();
    // Blocks until a client connects. Fills stream (or a new one when null);
    // null when not listening or on failure. The caller owns the result.
    virtual TCPStream* Accept(TCPStream* stream);
    // Waits up to timeout for a client to accept (or a failure that accept
    // would report); false on time-out or when not listening.
    bool WaitForClient(std::chrono::milliseconds timeout);
    virtual bool IsListening() const { return m_Listening; }
    // Set by a failed Start, or by the last Accept failing; cleared by Close.
    virtual bool HasError() const { return m_Error; }
    virtual void SetAddress(const std::string& ip, int port);

    std::string GetStatus() const;
    // The error number of the last failure while the error flag is set, else 0.
    int LastErrno() const { return m_Error ? m_Errno : 0; }
    // "bind: Address already in use"; empty while the error flag is clear.
    std::string FailureText() const;

private:
    int Fail(const char* step, int errnum);

    std::string m_Ip;
    int m_Port;
    int m_Fd = -1;
    bool m_Error = false;
    const char* m_FailedStep = "";
    int m_Errno = 0;
    bool m_Listening = false;
    int m_UserTimeoutMs = 3000;
    int m_KeepIdleS = 1;
    int m_KeepCount = 2;
    int m_KeepIntervalS = 1;
};
