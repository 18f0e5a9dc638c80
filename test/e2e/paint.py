#!/usr/bin/python3
"""paint.py DISPLAY X Y WIDTH HEIGHT COLOUR...: shows an override-redirect
window on DISPLAY at X,Y of WIDTH x HEIGHT, one colour, or vertical
stripes of the colours given (#rrggbb, each stripe one pixel), until it is
killed; prints "shown" once the server has it."""
import signal
import sys

from Xlib import X, display

name, x, y, width, height, *colours = sys.argv[1:]
d = display.Display(name)
screen = d.screen()
colormap = screen.default_colormap
pixels = [colormap.alloc_color(int(c[1:3], 16) * 257, int(c[3:5], 16) * 257, int(c[5:7], 16) * 257).pixel
          for c in colours]
tile = screen.root.create_pixmap(len(pixels), 1, screen.root_depth)
gc = tile.create_gc()
for i, pixel in enumerate(pixels):
    gc.change(foreground=pixel)
    tile.fill_rectangle(gc, i, 0, 1, 1)
window = screen.root.create_window(int(x), int(y), int(width), int(height), 0, screen.root_depth,
                                   background_pixmap=tile, override_redirect=True)
window.map()
d.sync()
print("shown", flush=True)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
signal.pause()
