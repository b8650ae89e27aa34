# The virtual monitor through Mutter's own ScreenCast, which makes no flash and leaves no file:
# a new session records the monitor with the pointer left out; monitor_node() gives its PipeWire
# node once the stream is added (None after 60 s without one) and the session, whose Stop() ends
# it (else it lives as long as this process's bus connection).
import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

M = 'org.gnome.Mutter.ScreenCast'


def monitor_node():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    sc = dbus.Interface(bus.get_object(M, '/org/gnome/Mutter/ScreenCast'), M)
    sess = dbus.Interface(bus.get_object(M, sc.CreateSession({})), M + '.Session')
    stream = sess.RecordMonitor('Meta-0', {'cursor-mode': dbus.UInt32(0)})
    loop = GLib.MainLoop()
    node = [None]

    def added(n):
        node[0] = int(n)
        loop.quit()

    bus.add_signal_receiver(added, 'PipeWireStreamAdded', M + '.Stream', path=stream)
    sess.Start()
    GLib.timeout_add_seconds(60, loop.quit)
    loop.run()
    return node[0], sess
