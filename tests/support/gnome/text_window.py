#!/usr/bin/python3
# text_window.py TEXT [WIDTHxHEIGHT BACKGROUND]: a window of another program on the desktop, TEXT
# in large black letters (lines split at "|"), full screen on white, or a WIDTHxHEIGHT window on
# BACKGROUND (a CSS colour) where GNOME places it; prints "shown" once it has drawn.
import sys
import gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk

sized = len(sys.argv) > 3
background = sys.argv[3] if sized else '#ffffff'
window = Gtk.Window(title='Road text')
css = Gtk.CssProvider()
css.load_from_data(('window { background: %s; } '
                    'label { color: #000000; font: 40px "DejaVu Sans"; }' % background).encode())
Gtk.StyleContext.add_provider_for_screen(window.get_screen(), css,
                                         Gtk.STYLE_PROVIDER_PRIORITY_USER)
window.add(Gtk.Label(label=sys.argv[1].replace('|', '\n')))
window.connect('destroy', Gtk.main_quit)
shown = [False]


def drawn(*_):
    if not shown[0]:
        shown[0] = True
        print('shown', flush=True)
    return False


window.connect_after('realize', lambda w: w.get_frame_clock().connect('after-paint', drawn))
if sized:
    width, height = map(int, sys.argv[2].split('x'))
    window.set_default_size(width, height)
    window.set_resizable(False)
else:
    window.fullscreen()
window.show_all()
Gtk.main()
