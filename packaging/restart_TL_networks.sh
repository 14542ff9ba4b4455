#!/bin/sh
# Run by AutomationModule when the power source stays connected but never
# becomes ready. Takes the network interfaces that reach the power source
# down and up again; they are named, blank-separated, in TL_INTERFACES
# (set it in the service's environment). With none named it changes nothing.
# The daemon ignores what this prints.
if [ -z "${TL_INTERFACES:-}" ]; then
    echo "restart_TL_networks.sh: TL_INTERFACES is empty, nothing restarted"
    exit 0
fi
status=0
for interface in $TL_INTERFACES; do
    if ip link set dev "$interface" down && ip link set dev "$interface" up; then
        echo "restart_TL_networks.sh: $interface restarted"
    else
        status=1
    fi
done
exit "$status"
