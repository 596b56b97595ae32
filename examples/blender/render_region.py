# SPDX-License-Identifier: MIT
"""Renders one region of a panquilt plan with Blender.

    blender -b scene.blend --python-exit-code 1 -P render_region.py -- \
        [--crop] [--output PATTERN] [--size WIDTH HEIGHT] TILE LEFT TOP WIDTH HEIGHT
    panquilt -n 3:3:1920:1080 -p | sed -n 5p | \
        blender -b scene.blend --python-exit-code 1 -P render_region.py -- [options]

The region is given in the plan's pixels: its left and top edges from the
picture's top-left corner, its width and height; or the plan's whole line
(tile column row left top width height) comes on standard input. The output
is a PNG named by PATTERN (default //tile-###.png, beside the .blend file),
whose run of # becomes the tile number padded to as many digits; a PATTERN
ending in .exr makes it an OpenEXR file (RGBA, half, zip).

By default the output is the whole picture with the region in place and
transparent elsewhere, as panquilt reads a region render; --crop writes the
region alone. --size sets the picture's size (at 100 %); otherwise the
scene's own is used, and it must be the size the plan was made for.

Dither is turned off: its noise follows each file's own pixel grid, so
regions dithered on their own do not join into the whole render.
"""
import argparse
import re
import sys

import bpy


def region_from_arguments(argv):
    parser = argparse.ArgumentParser(prog="render_region.py")
    parser.add_argument("--crop", action="store_true", help="write the region alone, not the whole picture")
    parser.add_argument("--output", default="//tile-###.png", help="the output's name; # runs become the tile number")
    parser.add_argument("--size", nargs=2, type=int, metavar=("WIDTH", "HEIGHT"), help="the picture's size")
    parser.add_argument("region", nargs="*", type=int, help="TILE LEFT TOP WIDTH HEIGHT")
    args = parser.parse_args(argv)
    if not args.region:
        fields = sys.stdin.readline().split()
        try:
            tile, _column, _row, left, top, width, height = (int(field) for field in fields)
        except ValueError:
            parser.error("standard input holds no plan line (tile column row left top width height)")
        args.region = [tile, left, top, width, height]
    if len(args.region) != 5:
        parser.error("the region is TILE LEFT TOP WIDTH HEIGHT")
    return args


def output_name(pattern, tile):
    runs = list(re.finditer("#+", pattern))
    if not runs:
        return bpy.path.abspath(pattern)
    run = runs[-1]
    number = str(tile).zfill(len(run.group()))
    return bpy.path.abspath(pattern[: run.start()] + number + pattern[run.end() :])


def main():
    argv = sys.argv[sys.argv.index("--") + 1 :] if "--" in sys.argv else []
    args = region_from_arguments(argv)
    tile, left, top, width, height = args.region
    render = bpy.context.scene.render
    if args.size:
        render.resolution_x, render.resolution_y = args.size
        render.resolution_percentage = 100
    picture_width = render.resolution_x * render.resolution_percentage // 100
    picture_height = render.resolution_y * render.resolution_percentage // 100
    if width < 1 or height < 1 or left < 0 or top < 0 or left + width > picture_width or top + height > picture_height:
        sys.exit(f"render_region.py: the region {width}x{height} at {left},{top} "
                 f"is not inside the {picture_width}x{picture_height} picture")

    # Blender keeps the border as float32 fractions of the picture and
    # truncates fraction * size to a pixel: a quarter pixel in from each edge
    # lands on the edge for every size, where left / width may fall short of
    # it. Its y counts from the bottom.
    render.use_border = True
    render.use_crop_to_border = args.crop
    render.border_min_x = (left + 0.25) / picture_width
    render.border_max_x = (left + width + 0.25) / picture_width
    render.border_min_y = (picture_height - top - height + 0.25) / picture_height
    render.border_max_y = (picture_height - top + 0.25) / picture_height
    render.dither_intensity = 0

    if args.output.lower().endswith(".exr"):
        render.image_settings.file_format = "OPEN_EXR"
        render.image_settings.color_mode = "RGBA"
        render.image_settings.color_depth = "16"
        render.image_settings.exr_codec = "ZIP"
    else:
        render.image_settings.file_format = "PNG"
    render.use_file_extension = False
    render.filepath = output_name(args.output, tile)
    bpy.ops.render.render(write_still=True)


main()
