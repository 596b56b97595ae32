// The benchmark's EXR scene: examples/scene.pov with fine procedural detail
// over every surface (granite floor, bumped and marbled spheres, a cloudy
// sky), so that its samples compress about as a farm's render does rather
// than as flat colour. Nothing in it is random: a region render equals the
// whole render there.
#version 3.7;
global_settings { assumed_gamma 1.0 }
camera { location <0, 2.2, -6> look_at <0, 0.8, 0> angle 50 }
light_source { <-5, 8, -6> color rgb 1.2 area_light <1, 0, 0>, <0, 0, 1>, 3, 3 }
light_source { <6, 4, -3> color rgb 0.4 shadowless }
sky_sphere { pigment { bozo turbulence 0.9 octaves 8 scale 0.05
                       color_map { [0 color rgb <0.85, 0.9, 1>] [1 color rgb <0.25, 0.45, 0.85>] } } }
plane { y, 0
        texture { pigment { granite scale 0.3 color_map { [0 color rgb <0.9, 0.9, 0.85>] [1 color rgb <0.2, 0.25, 0.3>] } }
                  normal { granite 0.4 scale 0.05 } finish { reflection 0.15 } } }
sphere { <-1.6, 0.8, 0.5>, 0.8 pigment { marble turbulence 1.5 scale 0.2
                                         color_map { [0 color rgb <0.9, 0.2, 0.15>] [1 color rgb <0.4, 0.05, 0.1>] } }
         normal { bumps 0.5 scale 0.02 } finish { phong 0.8 reflection 0.1 } }
sphere { <0, 1.0, 1.6>, 1.0 finish { reflection 0.8 diffuse 0.1 } normal { wrinkles 0.3 scale 0.05 } pigment { color rgb 0.9 } }
sphere { <1.7, 0.6, 0>, 0.6 pigment { wrinkles scale 0.03 color_map { [0 color rgb <0.2, 0.6, 0.25>] [1 color rgb <0.05, 0.2, 0.1>] } }
         finish { phong 0.6 } }
