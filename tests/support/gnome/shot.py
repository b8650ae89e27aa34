#!/usr/bin/python3
# shot.py OUT.png: one frame of the virtual monitor through Mutter's own ScreenCast (the second
# frame of the stream, with the pointer left out), which makes no flash and leaves no file.
import sys
import time
import numpy as np
from PIL import Image
import gi
gi.require_version('Gst', '1.0')
from gi.repository import Gst
from mutter_cast import monitor_node
Gst.init(None)
node, sess = monitor_node()
if node is None:
    print(time.strftime('%T'), 'no stream')
    sys.exit(1)
pipe = Gst.parse_launch(f'pipewiresrc path={node} always-copy=true num-buffers=2 ! video/x-raw ! '
                        'videoconvert ! video/x-raw,format=RGB ! appsink name=s sync=false')
sink = pipe.get_by_name('s')
pipe.set_state(Gst.State.PLAYING)
last = None
started = time.monotonic()
# The first frame within a generous bound (a loaded machine negotiates the stream slowly); the
# second, which a still screen may never send, for a while.
for bound in (60, 30):
    sample = sink.emit('try-pull-sample', bound * Gst.SECOND)
    if sample is None:
        break
    c = sample.get_caps().get_structure(0)
    w, h = c.get_value('width'), c.get_value('height')
    b = sample.get_buffer()
    ok, m = b.map(Gst.MapFlags.READ)
    last = np.frombuffer(m.data, dtype=np.uint8).copy().reshape(h, w, 3)
    b.unmap(m)
pipe.set_state(Gst.State.NULL)
sess.Stop()
if last is None:
    print(time.strftime('%T'), 'no frame of node', node, 'in', round(time.monotonic() - started), 's')
    sys.exit(1)
Image.fromarray(last).save(sys.argv[1])
print(time.strftime('%T'), sys.argv[1], last.shape, round(time.monotonic() - started, 1), 's')
