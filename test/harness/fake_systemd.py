"""A stand-in for the service manager's D-Bus interface, on a private bus that the test starts.

Serves the few manager calls the installer makes (Reload, EnableUnitFiles, DisableUnitFiles,
StartUnit, StopUnit, LoadUnit) and the unit's ActiveState for units found in one unit folder. Every
change is written to a JSON state file: {"units": {name: {"loaded", "enabled", "active"}}, "calls": [...]}.
Nothing is ever run.

    fake_systemd.py BUS_ADDRESS UNIT_DIR STATE_FILE
"""
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.systemd1"
PATH = "/org/freedesktop/systemd1"
MANAGER = "org.freedesktop.systemd1.Manager"
UNIT = "org.freedesktop.systemd1.Unit"


def unit_path(name):
    out = []
    for ch in name:
        out.append(ch if ch.isalnum() else "_%02x" % ord(ch))
    return PATH + "/unit/" + "".join(out)


class NoSuchUnit(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.systemd1.NoSuchUnit"


class Unit(dbus.service.Object):
    def __init__(self, conn, name, state):
        super().__init__(conn, unit_path(name))
        self.name = name
        self.state = state

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        if iface != UNIT or prop != "ActiveState":
            raise dbus.DBusException("unknown property", name="org.freedesktop.DBus.Error.UnknownProperty")
        return dbus.String(self.state.units[self.name]["active"], variant_level=1)


class Manager(dbus.service.Object):
    def __init__(self, conn, unit_dir, state_file):
        super().__init__(conn, PATH)
        self.conn = conn
        self.unit_dir = unit_dir
        self.state_file = state_file
        self.units = {}
        self.objects = {}
        self.calls = []
        self.save()

    def save(self):
        tmp = self.state_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"units": self.units, "calls": self.calls}, f)
        os.replace(tmp, self.state_file)

    def unit(self, name):
        u = self.units.get(name)
        if u is None or not u["loaded"]:
            raise NoSuchUnit(f"Unit {name} not found.")
        return u

    def call(self, *what):
        self.calls.append(list(what))

    @dbus.service.method(MANAGER, in_signature="", out_signature="")
    def Reload(self):
        self.call("Reload")
        for name in list(self.units):
            self.units[name]["loaded"] = os.path.isfile(os.path.join(self.unit_dir, name))
        for name in os.listdir(self.unit_dir):
            if name.endswith(".service") and os.path.isfile(os.path.join(self.unit_dir, name)):
                self.units.setdefault(name, {"loaded": True, "enabled": False, "active": "inactive"})
                if name not in self.objects:
                    self.objects[name] = Unit(self.conn, name, self)
        self.save()

    @dbus.service.method(MANAGER, in_signature="asbb", out_signature="ba(sss)")
    def EnableUnitFiles(self, files, runtime, force):
        self.call("EnableUnitFiles", list(map(str, files)), bool(runtime), bool(force))
        for f in files:
            self.unit(str(f))["enabled"] = True
        self.save()
        return True, dbus.Array([], signature="(sss)")

    @dbus.service.method(MANAGER, in_signature="asb", out_signature="a(sss)")
    def DisableUnitFiles(self, files, runtime):
        self.call("DisableUnitFiles", list(map(str, files)), bool(runtime))
        for f in files:
            if str(f) in self.units:
                self.units[str(f)]["enabled"] = False
        self.save()
        return dbus.Array([], signature="(sss)")

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StartUnit(self, name, mode):
        self.call("StartUnit", str(name), str(mode))
        self.unit(str(name))["active"] = "active"
        self.save()
        return dbus.ObjectPath(PATH + "/job/1")

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def StopUnit(self, name, mode):
        self.call("StopUnit", str(name), str(mode))
        self.unit(str(name))["active"] = "inactive"
        self.save()
        return dbus.ObjectPath(PATH + "/job/2")

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o")
    def LoadUnit(self, name):
        self.unit(str(name))
        return dbus.ObjectPath(unit_path(str(name)))


def main():
    address, unit_dir, state_file = sys.argv[1:4]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    conn = dbus.bus.BusConnection(address)
    name = dbus.service.BusName(BUS_NAME, conn)
    Manager(conn, unit_dir, state_file)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
