#!/usr/bin/env python3
# One start-up timing for bench/startup_idle.sh: starts the program, then looks every POLL_S
# seconds, over one connection to the X server, for a visible top-level window whose title
# matches PATTERN, and (with a MARK file) for that file too; prints the milliseconds from the
# start to the first look that saw the window and to the first that saw the window and the
# mark ("n/a" for what was not seen within a minute), then ends the program.
#
# A look is a few round trips to the X server or one stat, with no process started: a poller
# that forks a client per look measures its own cost and its granularity as much as the
# program's.
#
# usage: startup_poll.py PATTERN MARK|- POLL_S PROGRAM ARGS...
import ctypes
import ctypes.util
import os
import re
import subprocess
import sys
import time

X11 = ctypes.util.find_library("X11")
if not X11:
    sys.exit("startup_poll: libX11 is not installed")
x = ctypes.CDLL(X11)
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                         ctypes.POINTER(ctypes.c_uint)]
x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
x.XFree.argtypes = [ctypes.c_void_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                 ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]

# XWindowAttributes on a 64-bit system: map_state is the int at byte 92; IsViewable is 2.
MAP_STATE_OFFSET = 92
IS_VIEWABLE = 2


def title(d, net_wm_name, w):
    kind, fmt, n, after, data = (ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(),
                                 ctypes.c_void_p())
    if x.XGetWindowProperty(d, w, net_wm_name, 0, 1024, 0, 0, ctypes.byref(kind), ctypes.byref(fmt),
                            ctypes.byref(n), ctypes.byref(after), ctypes.byref(data)) == 0 and data.value:
        text = ctypes.string_at(data.value, n.value).decode("utf-8", "replace")
        x.XFree(data)
        if text:
            return text
    name = ctypes.c_char_p()
    if x.XFetchName(d, w, ctypes.byref(name)) and name.value is not None:
        return name.value.decode("latin-1")
    return ""


def visible(d, root, net_wm_name, pattern):
    r, p, children, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    if not x.XQueryTree(d, root, ctypes.byref(r), ctypes.byref(p), ctypes.byref(children), ctypes.byref(n)):
        return False
    attrs = ctypes.create_string_buffer(256)
    found = False
    for i in range(n.value):
        w = children[i]
        if pattern.search(title(d, net_wm_name, w)) and x.XGetWindowAttributes(d, w, attrs):
            if int.from_bytes(attrs.raw[MAP_STATE_OFFSET:MAP_STATE_OFFSET + 4], "little") == IS_VIEWABLE:
                found = True
                break
    if n.value:
        x.XFree(children)
    return found


def main():
    pattern, mark, poll_s, program = re.compile(sys.argv[1]), sys.argv[2], float(sys.argv[3]), sys.argv[4:]
    d = x.XOpenDisplay(None)
    if not d:
        sys.exit("startup_poll: cannot open the display")
    root = x.XDefaultRootWindow(d)
    net_wm_name = x.XInternAtom(d, b"_NET_WM_NAME", 0)
    env = dict(os.environ)
    if mark != "-":
        env["TARVIK_SHOWN_MARK"] = mark
    t0 = time.monotonic()
    proc = subprocess.Popen(program, env=env, stdout=subprocess.DEVNULL,
                            stderr=open(os.environ.get("STDERR_FILE", os.devnull), "w"))
    seen_window = seen_both = None
    # Once the window has been seen it stays: from then on a look is only the mark's stat. Asking
    # the X server about every top-level window at each look would cost the program with more
    # windows (hidden ones count too) a longer look.
    while time.monotonic() - t0 < 60 and proc.poll() is None:
        if seen_window is None and visible(d, root, net_wm_name, pattern):
            seen_window = round((time.monotonic() - t0) * 1000)
        if seen_window is not None and (mark == "-" or os.path.exists(mark)):
            seen_both = round((time.monotonic() - t0) * 1000)
            break
        time.sleep(poll_s)
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    print(seen_window if seen_window is not None else "n/a", seen_both if seen_both is not None else "n/a")


main()
