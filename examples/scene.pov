// A small scene for the panquilt demo: three spheres over a chequered floor.
#version 3.7;
global_settings { assumed_gamma 1.0 }
camera { location <0, 2.2, -6> look_at <0, 0.8, 0> angle 50 }
light_source { <-5, 8, -6> color rgb 1.2 }
light_source { <6, 4, -3> color rgb 0.4 shadowless }
sky_sphere { pigment { gradient y color_map { [0 color rgb <0.85, 0.9, 1>] [1 color rgb <0.25, 0.45, 0.85>] } } }
plane { y, 0 pigment { checker color rgb <0.9, 0.9, 0.85> color rgb <0.2, 0.25, 0.3> } finish { reflection 0.15 } }
sphere { <-1.6, 0.8, 0.5>, 0.8 pigment { color rgb <0.9, 0.2, 0.15> } finish { phong 0.8 reflection 0.1 } }
sphere { <0, 1.0, 1.6>, 1.0 finish { reflection 0.8 diffuse 0.1 } pigment { color rgb 0.9 } }
sphere { <1.7, 0.6, 0>, 0.6 pigment { color rgb <0.2, 0.6, 0.25> } finish { phong 0.6 } }
