#include "eip/EipStatus.h"

std::atomic<bool> EipThreadEnabled{true};
std::atomic<bool> EipClientConnected{false};
std::atomic<int> EipCommActivity{0};

void StopEipThread() { EipThreadEnabled.store(false, std::memory_order_seq_cst); }

bool IsEipClientConnected() { return EipClientConnected.load(); }

void SetEipCommActivity() { EipCommActivity.store(kEipCommActivityTicks); }

bool IsEipCommActive() { return EipCommActivity.load() > 0; }

void DecrementEipCommActivity()
{
    // Never below 0; a re-arm that lands between the load and the store is kept.
    int value = EipCommActivity.load();
    while (value > 0 && !EipCommActivity.compare_exchange_weak(value, value - 1)) {
    }
}
