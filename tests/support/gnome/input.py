#!/usr/bin/python3
# input.py FIFO: holds one org.gnome.Mutter.RemoteDesktop session (its virtual keyboard and
# pointer stay on the seat) and runs the actions of each line written to FIFO, writing
# "did ACTION" to its output after each: move:X,Y  down  up  click  drag:X1,Y1,X2,Y2[,STEPS]
# key:HEXKEYSYM  sleep:S. Prints "ready" once the session runs.
import dbus, sys, time, threading
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
N = 'org.gnome.Mutter.RemoteDesktop'
rd = dbus.Interface(bus.get_object(N, '/org/gnome/Mutter/RemoteDesktop'), N)
so = bus.get_object(N, rd.CreateSession())
s = dbus.Interface(so, N + '.Session')
sid = dbus.Interface(so, 'org.freedesktop.DBus.Properties').Get(N + '.Session', 'SessionId')
sc = dbus.Interface(bus.get_object('org.gnome.Mutter.ScreenCast', '/org/gnome/Mutter/ScreenCast'),
                    'org.gnome.Mutter.ScreenCast')
scs = dbus.Interface(bus.get_object('org.gnome.Mutter.ScreenCast',
                                    sc.CreateSession({'remote-desktop-session-id': sid})),
                     'org.gnome.Mutter.ScreenCast.Session')
stream = scs.RecordMonitor('Meta-0', {})
loop = GLib.MainLoop()
bus.add_signal_receiver(lambda n: loop.quit(), 'PipeWireStreamAdded',
                        'org.gnome.Mutter.ScreenCast.Stream', path=stream)
s.Start()
GLib.timeout_add_seconds(60, loop.quit)
loop.run()
print('ready', flush=True)

def move(x, y):
    s.NotifyPointerMotionAbsolute(stream, dbus.Double(x), dbus.Double(y))

def button(down):
    s.NotifyPointerButton(272, down)

def act(a):
    k, _, v = a.partition(':')
    if k == 'move':
        move(*map(float, v.split(',')))
    elif k == 'click':
        button(True); time.sleep(0.05); button(False)
    elif k == 'down':
        button(True)
    elif k == 'up':
        button(False)
    elif k == 'drag':
        p = list(map(float, v.split(',')))
        x1, y1, x2, y2 = p[:4]
        n = int(p[4]) if len(p) > 4 else 20
        move(x1, y1); time.sleep(0.1); button(True); time.sleep(0.1)
        for i in range(1, n + 1):
            move(x1 + (x2 - x1) * i / n, y1 + (y2 - y1) * i / n); time.sleep(0.02)
        time.sleep(0.1); button(False)
    elif k == 'key':
        ks = dbus.UInt32(int(v, 16))
        s.NotifyKeyboardKeysym(ks, True); time.sleep(0.03); s.NotifyKeyboardKeysym(ks, False)
    elif k == 'sleep':
        time.sleep(float(v))
    print('did', a, flush=True)
    time.sleep(0.08)

def reader():
    while True:
        with open(sys.argv[1]) as f:
            for line in f:
                for a in line.split():
                    try:
                        act(a)
                    except Exception as e:
                        print('error', a, e, flush=True)

threading.Thread(target=reader, daemon=True).start()
GLib.MainLoop().run()
