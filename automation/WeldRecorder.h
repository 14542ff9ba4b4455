#pragma once
// Weld records: every arc-on to arc-off interval becomes one record of what
// was commanded and what the power source and the coprocessor delivered.
//
// The automation thread feeds one sample of the data image per cycle. The
// arc-on sample fixes the start, the memory slot, the program and the
// commanded values; every sample with the arc on adds to the actual values'
// mean, minimum and maximum and to the faults seen. When the arc goes off
// the weld's duration is known at once (arcOff); the record follows
// kEndSettle later, because a power source or robot that went away may be
// seen a few cycles after the arc it took down: a link loss seen in that
// time makes the end "link_loss", a power-source error "error", else the
// robot ended it. A new arc within the settle time closes the pending
// record first.
//
// One thread (the automation thread); no locking.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

enum class WeldEnd : uint8_t { Robot, Error, LinkLoss };
std::string_view WeldEndName(WeldEnd end);

struct WeldSample {
    std::chrono::steady_clock::time_point time;
    std::chrono::system_clock::time_point wallTime;
    bool arc = false;
    // Actual values as in the image: A, the coprocessor's voltage, the robot's wire-speed unit.
    uint16_t current = 0;
    uint16_t voltage = 0;
    uint16_t wireSpeed = 0;
    // Commanded values (WeldCommandValues).
    uint16_t commandedWireSpeed = 0;
    uint16_t commandedVoltage = 0;
    uint16_t commandedArcLength = 0;
    uint16_t commandedArcControl = 0;
    uint16_t memorySlot = 0;
    // The active program's robot-side indices.
    uint16_t process = 0;
    uint16_t wireType = 0;
    uint16_t wireSize = 0;
    uint16_t gasType = 0;
    uint32_t faults = 0;  // bit per fault (Diagnostics' fault table)
    bool psError = false;
    // The power source or the robot is gone (not connected or not communicating).
    bool linkLost = false;
};

struct WeldStatistic {
    double mean = 0;
    uint16_t min = 0;
    uint16_t max = 0;
    bool operator==(const WeldStatistic&) const = default;
};

struct WeldRecord {
    WeldSample first;  // the arc-on sample: start, slot, program, commanded values
    std::chrono::milliseconds duration{0};
    WeldStatistic current;
    WeldStatistic voltage;
    WeldStatistic wireSpeed;
    uint32_t faults = 0;  // every fault seen while the arc was on or settling
    WeldEnd end = WeldEnd::Robot;
};

class WeldRecorder {
public:
    static constexpr std::chrono::milliseconds kEndSettle{100};

    struct Step {
        bool arcOn = false;
        std::optional<std::chrono::milliseconds> arcOff;  // the weld's duration
        std::optional<WeldRecord> record;
    };

    Step Sample(const WeldSample& sample);

private:
    struct Sum {
        double total = 0;
        uint64_t count = 0;
        uint16_t min = 0;
        uint16_t max = 0;
        void Add(uint16_t value);
        WeldStatistic Statistic() const;
    };

    void Close(Step& step);

    bool m_Welding = false;
    bool m_Settling = false;
    WeldRecord m_Record;
    Sum m_Current, m_Voltage, m_WireSpeed;
    std::chrono::steady_clock::time_point m_ArcOffAt{};
};
