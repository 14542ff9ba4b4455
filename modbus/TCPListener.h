#pragma once
// The listening IPv4 socket of the Modbus server. Every accepted connection
// gets the same no-delay, small-buffer and keep-alive options, so a robot
// that vanishes is noticed within a few seconds.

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
    virtual bool IsListening() const { return m_Listening; }
    virtual bool HasError() const { return m_Error; }
    virtual void SetAddress(const std::string& ip, int port);

    std::string GetStatus() const;

private:
    void ReportFailure(const char* message, int errnum) const;

    std::string m_Ip;
    int m_Port;
    int m_Fd = -1;
    bool m_Error = false;
    bool m_Listening = false;
    int m_UserTimeoutMs = 3000;
    int m_KeepIdleS = 1;
    int m_KeepCount = 2;
    int m_KeepIntervalS = 1;
};
