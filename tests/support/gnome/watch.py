#!/usr/bin/python3
# watch.py DIR [RRGGBB]: watches the virtual monitor through Mutter's own ScreenCast (no flash, no file,
# the pointer left out) and looks at every frame that comes, until SIGTERM.
#   DIR/watch.log: "ready" once the first frame came, then for each frame a line
#     "frame N T WHITE COLOUR": its number, seconds since the first, the share of its pixels
#     that are white (each channel >= 235) and the share within 8 of RRGGBB in each channel
#     (0 without one); "stopped" at the end
#   DIR/whitest.png: the frame with the largest white share so far.
#   DIR/frame-N.png: each frame while DIR/keep exists (for a frame-by-frame look).
# Frames come when the screen changes; a still screen sends none.
import os, signal, sys, time
import dbus
import numpy as np
from PIL import Image
import gi
gi.require_version('Gst', '1.0')
from gi.repository import GLib, Gst
from mutter_cast import monitor_node
Gst.init(None)
out = sys.argv[1]
colour = None
if len(sys.argv) > 2:
    v = int(sys.argv[2], 16)
    colour = np.array([v & 0xff, (v >> 8) & 0xff, v >> 16], dtype=np.int16)  # B, G, R
log = open(os.path.join(out, 'watch.log'), 'a', buffering=1)
node, sess = monitor_node()
if node is None:
    log.write('no stream\n')
    sys.exit(1)
loop = GLib.MainLoop()
pipe = Gst.parse_launch(f'pipewiresrc path={node} always-copy=true ! video/x-raw ! '
                        'videoconvert ! video/x-raw,format=BGRA ! '
                        'appsink name=s sync=false emit-signals=true max-buffers=64')
sink = pipe.get_by_name('s')
seen = {'n': 0, 'first': None, 'whitest': -1.0}


def sample(appsink):
    s = appsink.emit('pull-sample')
    if s is None:
        return Gst.FlowReturn.OK
    c = s.get_caps().get_structure(0)
    w, h = c.get_value('width'), c.get_value('height')
    b = s.get_buffer()
    ok, m = b.map(Gst.MapFlags.READ)
    if not ok:
        return Gst.FlowReturn.OK
    frame = np.frombuffer(m.data, dtype=np.uint8)[:w * h * 4].reshape(h, w, 4)
    every = frame[::2, ::2]
    white = float((every[:, :, :3].min(axis=2) >= 235).mean())
    near = 0.0
    if colour is not None:
        apart = np.abs(every[:, :, :3].astype(np.int16) - colour).max(axis=2)
        near = float((apart <= 8).mean())
    now = time.monotonic()
    if seen['first'] is None:
        seen['first'] = now
        log.write('ready\n')
    seen['n'] += 1
    keep = os.path.exists(os.path.join(out, 'keep'))
    if white > seen['whitest'] or keep:
        picture = Image.fromarray(frame[:, :, [2, 1, 0]].copy())
        if white > seen['whitest']:
            seen['whitest'] = white
            picture.save(os.path.join(out, 'whitest.png'))
        if keep:
            picture.save(os.path.join(out, f"frame-{seen['n']}.png"))
    b.unmap(m)
    log.write(f"frame {seen['n']} {now - seen['first']:.3f} {white:.4f} {near:.4f}\n")
    return Gst.FlowReturn.OK


sink.connect('new-sample', sample)


def stop(*_):
    pipe.set_state(Gst.State.NULL)
    try:
        sess.Stop()
    except dbus.DBusException:
        pass
    log.write('stopped\n')
    loop.quit()
    return False


GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, stop)
pipe.set_state(Gst.State.PLAYING)
loop.run()
