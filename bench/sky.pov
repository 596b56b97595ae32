// SPDX-License-Identifier: MIT
// A smooth render: a sky gradient seen from inside, no objects.
#version 3.7;
global_settings { assumed_gamma 1.0 }
camera { location <0, 0, 0> look_at <0, 0.3, 1> angle 70 }
sky_sphere { pigment { gradient y color_map { [0 color rgb <0.95, 0.75, 0.55>] [0.4 color rgb <0.6, 0.75, 0.95>] [1 color rgb <0.1, 0.25, 0.7>] } } }
