#include "app/FieldbusThreads.h"

#include <pthread.h>

#include <string>

#include "eip/EIPApplication.h"
#include "eip/EipStatus.h"
#include "modbus/ModbusServer.h"
#include "util/Console.h"
#include "util/Log.h"
#include "util/SystemHelpers.h"

namespace {

void* ModbusListenerEntry(void*)
{
    ModbusListenerThread();
    return nullptr;
}

void StartEipThread()
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, EIPApplication::ThreadRun, nullptr) != 0) {
        Console("EIP Thread start FAIL!");
        LogInfo("EIP Thread start FAIL!");
        return;
    }
    NameThread(thread, "eip");
    Console("EIP Thread started ...");
    LogInfo("Ethernet IP thread started...");
    if (pthread_detach(thread) != 0) Console("EIP Thread detach error!");
}

void StartModbusThread()
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, ModbusListenerEntry, nullptr) != 0) {
        Console("Modbus Thread start FAIL!");
        LogInfo("Modbus Thread start FAIL!");
        return;
    }
    LogInfo("Modbus TCP thread started...");
    Console("Modbus TCP Thread started ...");
    if (Verbose(2)) Console("modbusthread priority: " + std::to_string(ThreadPriority(thread)));
    if (pthread_detach(thread) != 0) Console("Modbus Thread detach error!");
}

}  // namespace

KavenorApi::FieldbusControl FieldbusThreads() { return {StartModbusThread, StartEipThread, StopEipThread}; }
