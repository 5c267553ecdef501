#!/usr/bin/env python3
"""Writes the seed inputs of the tracker fuzz target into corpus/ (next to this script).

Each seed is a short run that reaches one area of the tracker: acquisition by the motion
stage, template following in frames of 640 x 480 and smaller, Backspace resets, frame-size
changes mid-stream, tiny frames and noise. The byte layout is the one tracker_fuzz.cpp reads.
Files named crash-* in corpus/ are reproducers of faults found by fuzzing; this script leaves
them alone.
"""
import os

NEAR_LIMITS = [1, 2, 3, 4, 5, 41, 42, 75, 76, 77, 159, 160, 161, 239, 240, 241, 319, 320, 321,
           479, 480, 481, 599, 600, 639, 640, 641, 642, 643, 700, 799, 800]
MOTION, MATCH = 1, 2
OP_SIZE, OP_SCENE, OP_MOVE, OP_GROW, OP_NOISE, OP_BACKSPACE, OP_SAME = 0, 1, 2, 4, 5, 6, 7


class Run:
    def __init__(self, stages):
        self.out = bytearray([stages])
        self.w, self.h = 64, 48

    def side(self, n):
        if n in NEAR_LIMITS:
            return [160 + NEAR_LIMITS.index(n)]
        if n <= 12:
            return [n - 1]
        # Two bytes b, fine with 128 <= b < 160: side 1 + ((b - 48) * 256 + fine) % 800.
        for b in range(128, 160):
            for fine in range(256):
                if 1 + ((b - 48) * 256 + fine) % 800 == n:
                    return [b, fine]
        raise ValueError(n)

    def size(self, w, h):
        self.out += bytes([OP_SIZE] + self.side(w) + self.side(h))
        self.w, self.h = w, h
        return self

    def scene(self, background, blobs):
        """blobs: (x, y, w, h, (b, g, r)) in pixels of the current size."""
        self.out += bytes([OP_SCENE, *background, len(blobs)])
        for x, y, w, h, colour in blobs:
            scale = lambda v, full: min(255, -(-v * 256 // full))
            self.out += bytes([scale(x, self.w), scale(y, self.h), scale(max(0, w - 1), self.w),
                               scale(max(0, h - 1), self.h), *colour])
        return self

    def move(self, index, dx, dy):
        self.out += bytes([OP_MOVE, index, dx & 0xFF, dy & 0xFF])
        return self

    def grow(self, index, dw, dh):
        self.out += bytes([OP_GROW, index, dw & 0xFF, dh & 0xFF])
        return self

    def noise(self, seed):
        self.out += bytes([OP_NOISE, seed])
        return self

    def backspace(self):
        self.out.append(OP_BACKSPACE)
        return self

    def same(self, times=1):
        self.out += bytes([OP_SAME] * times)
        return self


def seeds():
    grey, white = (128, 128, 128), (250, 250, 250)
    # Acquire a square by motion, lose the motion, follow it by template, reset, re-acquire.
    yield "follow-640x480", (Run(MOTION | MATCH).size(640, 480).scene(grey, [])
                             .same().scene(grey, [(200, 150, 80, 80, white)])
                             .move(0, 20, 10).same(3).backspace().move(0, -30, 0).same(2))
    # The same with frames smaller than 640 x 480: the template refresh meets the frame edge.
    yield "follow-320x240", (Run(MOTION | MATCH).size(320, 240).scene(grey, [])
                             .same().scene(grey, [(200, 130, 90, 90, white)])
                             .move(0, 15, 10).same(2).move(0, 8, 4).same(2).backspace().same())
    # Motion stage only, the built-in setting.
    yield "motion-only", (Run(MOTION).size(640, 480).scene(grey, [])
                          .same().scene(grey, [(100, 100, 90, 90, white)]).move(0, 30, 30)
                          .move(0, 30, 30).backspace().move(0, 100, 0).same())
    # The source changes its frame size between cycles, once while a target is held.
    yield "size-changes", (Run(MOTION | MATCH).size(640, 480).scene(grey, [])
                           .same().scene(grey, [(200, 150, 80, 80, white)]).move(0, 10, 0)
                           .size(320, 240).move(0, -5, 0).move(0, -5, 0).size(800, 600)
                           .same().move(0, 40, 0).size(641, 481).same().move(0, 20, 20))
    # Tiny frames with both stages, after a template was taken on a larger frame.
    yield "tiny-frames", (Run(MOTION | MATCH).size(320, 240).scene(grey, [])
                          .same().scene(grey, [(100, 60, 100, 100, white)])
                          .size(1, 1).same(2).backspace().same().size(3, 3).same(2)
                          .backspace().same().size(2, 5).noise(3).same().size(1, 1).same())
    # Noise: many small blobs, the clutter gate and long contours.
    yield "noise", (Run(MOTION | MATCH).size(160, 120).noise(1).noise(2).noise(3)
                    .size(640, 480).noise(4).noise(5).backspace().noise(6))
    # Several blobs and a growing one: the first-contour rule and the shape gate.
    yield "blobs", (Run(MOTION | MATCH).size(640, 480).scene(grey, [])
                    .scene(grey, [(50, 50, 100, 100, white), (400, 300, 90, 90, (0, 0, 255)),
                                  (300, 50, 60, 200, (255, 0, 0))])
                    .move(1, 20, 20).grow(0, 40, -30).grow(2, 100, 100).same(2))


def main():
    corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(corpus, exist_ok=True)
    for name, run in seeds():
        with open(os.path.join(corpus, "seed-" + name), "wb") as f:
            f.write(run.out)


if __name__ == "__main__":
    main()
