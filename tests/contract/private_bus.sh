#!/bin/sh
# private_bus.sh COMMAND [ARGS...] — runs COMMAND on a private D-Bus bus that also stands in
# for the system bus, with Qt Bluetooth told to use BlueZ's D-Bus API (the BlueZ look-alike
# cannot be probed like a real bluetoothd). Tests only.
exec dbus-run-session -- env BLUETOOTH_FORCE_DBUS_LE_VERSION=5.66 \
    sh -c 'DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" exec "$@"' private_bus "$@"
