# SPDX-License-Identifier: MIT
# Builds the Blender test scene, so that no .blend file is kept:
#   blender -b --factory-startup --python-exit-code 1 -P blender_scene.py -- OUT.blend [GLARE_TYPE SIZE]
# Cycles on the CPU at 16 samples with a fixed seed, 320 x 200, no denoising
# (Debian's Blender has no OpenImageDenoise: with it on, the render fails),
# on four threads, without dither. An emitter lights the scene, with
# multiple importance sampling off, which has made two whole renders of
# other scenes differ (here they were alike either way). With GLARE_TYPE
# (FOG_GLOW, STREAKS, ...) the compositor adds a glare of SIZE to the
# render, an effect that reaches across a region's border.
import math
import sys

import bpy

argv = sys.argv[sys.argv.index("--") + 1:]
out = argv[0]
bpy.ops.wm.read_factory_settings(use_empty=True)
scene = bpy.context.scene
scene.render.engine = "CYCLES"
scene.cycles.device = "CPU"
scene.cycles.samples = 16
scene.cycles.seed = 7
scene.cycles.use_animated_seed = False
scene.cycles.use_denoising = False
scene.render.resolution_x, scene.render.resolution_y = 320, 200
scene.render.resolution_percentage = 100
scene.render.threads_mode = "FIXED"
scene.render.threads = 4
scene.render.image_settings.color_depth = "8"
# Dither noise follows the pixel grid of each file: a region render has none.
scene.render.dither_intensity = 0

world = bpy.data.worlds.new("world")
world.use_nodes = True
world.node_tree.nodes["Background"].inputs["Color"].default_value = (0.05, 0.06, 0.08, 1)
scene.world = world


def material(name, colour, emission=0.0):
    m = bpy.data.materials.new(name)
    m.use_nodes = True
    bsdf = m.node_tree.nodes["Principled BSDF"]
    bsdf.inputs["Base Color"].default_value = colour
    if emission:
        bsdf.inputs["Emission"].default_value = colour
        bsdf.inputs["Emission Strength"].default_value = emission
        m.cycles.sample_as_light = False
    return m


def add(obj_op, mat, **kw):
    obj_op(**kw)
    bpy.context.object.data.materials.append(mat)


add(bpy.ops.mesh.primitive_plane_add, material("floor", (0.6, 0.6, 0.55, 1)), size=20)
add(bpy.ops.mesh.primitive_uv_sphere_add, material("red", (0.8, 0.1, 0.1, 1)), radius=1, location=(-2, 0, 1))
add(bpy.ops.mesh.primitive_cube_add, material("blue", (0.1, 0.2, 0.8, 1)), size=1.5, location=(1.5, 1, 0.75))
add(bpy.ops.mesh.primitive_uv_sphere_add, material("lamp", (1, 0.9, 0.6, 1), emission=20), radius=0.4,
    location=(0.2, -1, 1.6))
bpy.ops.object.light_add(type="SUN", rotation=(math.radians(40), 0, math.radians(30)))
bpy.context.object.data.energy = 2
bpy.ops.object.camera_add(location=(0, -8, 3.2), rotation=(math.radians(74), 0, 0))
scene.camera = bpy.context.object

if len(argv) > 1:
    scene.use_nodes = True
    tree = scene.node_tree
    glare = tree.nodes.new("CompositorNodeGlare")
    glare.glare_type = argv[1]
    glare.size = int(argv[2])
    tree.links.new(tree.nodes["Render Layers"].outputs["Image"], glare.inputs["Image"])
    tree.links.new(glare.outputs["Image"], tree.nodes["Composite"].inputs["Image"])

bpy.ops.wm.save_as_mainfile(filepath=out)
