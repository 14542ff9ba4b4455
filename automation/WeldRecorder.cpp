/*
 * Folds a stream of samples into one record per weld, using two states, welding and settling.
 * While welding, values accumulate in running sums. The first sample without arc fixes the
 * duration and a provisional end, which settling samples may still change before Close writes the
 * statistics into the record.
 */
#include "automation/WeldRecorder.h"

#include <algorithm>

std::string_view WeldEndName(WeldEnd end)
{
    switch (end) {
    case WeldEnd::Error:
        return "error";
    case WeldEnd::LinkLoss:
        return "link_loss";
    case WeldEnd::Robot:
        break;
    }
    return "robot";
}

void WeldRecorder::Sum::Add(uint16_t value)
{
    // The first value seeds both bounds; otherwise the initial 0 would stay the minimum.
    min = count == 0 ? value : std::min(min, value);
    max = count == 0 ? value : std::max(max, value);
    total += value;
    ++count;
}

WeldStatistic WeldRecorder::Sum::Statistic() const
{
    return {count == 0 ? 0.0 : total / static_cast<double>(count), min, max};
}

WeldRecorder::Step WeldRecorder::Sample(const WeldSample& sample)
{
    Step step;
    if (m_Settling && sample.arc) {
        Close(step);  // a new arc: this sample is the next weld's
    } else if (m_Settling) {
        m_Record.faults |= sample.faults;
        if (sample.linkLost) {
            m_Record.end = WeldEnd::LinkLoss;
        } else if (sample.psError && m_Record.end == WeldEnd::Robot) {
            m_Record.end = WeldEnd::Error;
        }
        // Checked after the merge above, so the sample that ends settling still contributes its
        // faults and end cause.
        if (sample.time - m_ArcOffAt >= kEndSettle) Close(step);
    }

    if (sample.arc && !m_Welding) {
        m_Welding = true;
        m_Record = {};
        m_Record.first = sample;
        m_Current = {};
        m_Voltage = {};
        m_WireSpeed = {};
        step.arcOn = true;
    }
    if (!m_Welding) return step;

    m_Record.faults |= sample.faults;
    if (sample.arc) {
        m_Current.Add(sample.current);
        m_Voltage.Add(sample.voltage);
        m_WireSpeed.Add(sample.wireSpeed);
        return step;
    }

    // The arc went off with this sample.
    m_Welding = false;
    m_Settling = true;
    m_ArcOffAt = sample.time;
    // With arc samples at 0, 10 and 20 ms and arc off at 30 ms, the duration is 30 ms and the
    // means cover three samples.
    m_Record.duration = std::chrono::duration_cast<std::chrono::milliseconds>(sample.time - m_Record.first.time);
    m_Record.end = sample.linkLost ? WeldEnd::LinkLoss : sample.psError ? WeldEnd::Error : WeldEnd::Robot;
    step.arcOff = m_Record.duration;
    return step;
}

void WeldRecorder::Close(Step& step)
{
    m_Settling = false;
    m_Record.current = m_Current.Statistic();
    m_Record.voltage = m_Voltage.Statistic();
    m_Record.wireSpeed = m_WireSpeed.Statistic();
    step.record = m_Record;
}
