#include "eip/EipStatus.h"

std::atomic<bool> EipThreadEnabled{true};

void StopEipThread() { EipThreadEnabled.store(false, std::memory_order_seq_cst); }
