# Which of the hinted paths ({paths}, quoted words) are folders and which are other files
# ({path_tests}).
for p in {paths}; do if [ -d "$p" ]; then echo "D|$p"; elif [ -e "$p" ]; then echo "F|$p"; fi; done
