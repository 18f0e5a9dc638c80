#!/usr/bin/python3
"""paint.py [--changing] DISPLAY X Y WIDTH HEIGHT COLOUR...: shows an
override-redirect window on DISPLAY at X,Y of WIDTH x HEIGHT, one colour,
or vertical stripes of the colours given (#rrggbb, each stripe one pixel),
until it is killed; prints "shown" once the server has it. With
--changing, 32 more stripes in black and white after the colours count
the seconds in binary: the picture changes every second and never shows
the same twice."""
import signal
import sys
import time

from Xlib import X, display

args = sys.argv[1:]
changing = args[:1] == ["--changing"]
if changing:
    args = args[1:]
name, x, y, width, height, *colours = args
d = display.Display(name)
screen = d.screen()
colormap = screen.default_colormap
pixels = [colormap.alloc_color(int(c[1:3], 16) * 257, int(c[3:5], 16) * 257, int(c[5:7], 16) * 257).pixel
          for c in colours]


def tile(count):
    """The pixmap of the stripes, with `count` in binary after them."""
    row = pixels + ([screen.white_pixel if count >> i & 1 else screen.black_pixel for i in range(32)]
                    if changing else [])
    pixmap = screen.root.create_pixmap(len(row), 1, screen.root_depth)
    gc = pixmap.create_gc()
    for i, pixel in enumerate(row):
        gc.change(foreground=pixel)
        pixmap.fill_rectangle(gc, i, 0, 1, 1)
    gc.free()
    return pixmap


count = 0
background = tile(count)
window = screen.root.create_window(int(x), int(y), int(width), int(height), 0, screen.root_depth,
                                   background_pixmap=background, override_redirect=True)
window.map()
d.sync()
print("shown", flush=True)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
if not changing:
    signal.pause()
while True:
    time.sleep(1)
    count += 1
    old, background = background, tile(count)
    window.change_attributes(background_pixmap=background)
    window.clear_area()
    old.free()
    d.sync()
